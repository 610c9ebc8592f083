// The metadata side file of data files (Timepix3 pixel files, cluster logs): the data file's
// name followed by ".info", the line "[FileInfo]" and one block per metadata item.
//
// Free functions without state: any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "zv/IMetaData.h"

namespace infofile {

// Size of the text buffer an item's value is printed into; longer values are cut.
constexpr size_t kValueTextSize = 16384;

// Appends the block of one item: "\"name\" (\"description\"):\ntype[count]\nvalue\n\n", the
// value as getStringFromData prints it in its precise form. An item whose value text is
// empty, or whose type has no name, writes nothing. 0; -1012 when the stream takes fewer
// bytes.
int writeBlock(FILE* file, const zv::IMetaData* item);

// Creates (truncating) the side file infoPath and writes "[FileInfo]" and the blocks of the
// count items in the order given (callers pass them in name order). 0; -1010 "Cannot save
// data to info file %s" when the file cannot be created; -1012 "Cannot save to info file %s"
// when a block cannot be written (later blocks are skipped) or the file cannot be completed.
// The text of a failure goes to *error when error is given.
int writeInfoFile(const char* infoPath, const zv::IMetaData* const* items, size_t count, std::string* error);

} // namespace infofile
