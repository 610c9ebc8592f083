// Numbers in the files and texts the libraries write and read always take "." as the decimal
// point and no digit groups, whatever locale the process has: a script or a host program may
// switch its locale at any moment (Python's locale.setlocale after the core started), and a
// file written under one locale must load with the same values under any other. The
// libraries never change the process's locale themselves: it belongs to the host.
#pragma once

#include <locale.h>

namespace cnum {

// The "C" locale, made once for the process and kept to its end. Safe from any thread.
locale_t cLocale();

// While it lives, the calling thread's printf, scanf and strtod families format and read
// numbers in the "C" locale; everything else (messages, character set) stays as the thread
// had it, and the thread's own locale comes back at its end. Scopes nest, and the other
// threads and the process's global locale are not touched.
class Scope
{
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    locale_t mPrevious;
    locale_t mOwned; // the scope's own locale, freed at its end; null when it uses cLocale()
};

// strtod and strtof in the "C" locale, with their contracts (white space skipped, *end set
// behind the number, errno ERANGE out of range).
double toDouble(const char* text, char** end);
float toFloat(const char* text, char** end);

} // namespace cnum
