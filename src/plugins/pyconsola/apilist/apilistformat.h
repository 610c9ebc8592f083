// How the API listing of the script editor writes a method of the core binding: the
// binding's signature text ("get(u32 index)") becomes "object get(int index)", its types
// reduced to the listing's few kinds. The binding records no result types: every method
// gives "object".
#pragma once

#include <string>

namespace apilist {

// The listing line (without the two leading blanks) of a method named name whose binding
// documentation is doc.
std::string methodLine(const std::string& name, const std::string& doc);
// The listing's type of a binding type text ("const char*" gives "string").
std::string listingType(const std::string& type);
// "#define NAME<blanks>VALUE" for a constant of the binding (a text in double quotes).
std::string constantLine(const std::string& name, long value, const char* text);

} // namespace apilist
