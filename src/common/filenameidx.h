// The number that ends a file name ("scan_0042.txt"), and the name without it, for walking a
// numbered series of files. The extension of a path is the part from its last '.' when that
// '.' comes after the last '/'; a path without such a '.' has none.
#pragma once

#include <string>

// The run of decimal digits that ends the name directly before the extension (or before the
// end of a path without one): "0042" for dir/img_0042.txt, "7" for dir/7. Empty when there is
// no such run, and for a null path.
std::string getFileNameIdxStr(const char* path);

// The path without the run of digits and '.' characters that directly precedes the extension
// (or the end), the extension kept: dir/img_.txt for dir/img_0042.txt, dir/ for dir/7. The
// path unchanged when there is no such run; empty for a null path.
std::string getFileNameWithoutIdx(const char* path);
