// Free helpers for files and directories shared by the core and the other deliverables:
// ASCII matrix files (pixel configurations, masks and calibration matrices are kept in
// them), raw binary files, lines of any length, directory listings with a wildcard mask,
// copying and deleting trees, comparing files and taking paths apart.
//
// They hold no state and may be called from any thread; every function opens and closes
// its own files. Paths are byte strings with "/" as the separator.
//
// Codes shared by these functions:
//    0  success
//   -1  no path, or the file cannot be opened (read, created)
//   -2  fewer items read than asked for
//   -3  a write failed
//   -4  unsupported element type
//   -5  the directory cannot be opened
//
// ASCII matrix layout: values in row-major order, value number i (from 1) followed by one
// blank, or by a line feed when i is a multiple of the column count. Element forms by type:
// DT_BYTE and DT_U16 "%u", DT_I16 "%hd", DT_I32 "%d", DT_U32 "%u", DT_FLOAT and DT_DOUBLE
// "%lf" (six decimals). The reader takes any white space between values; it reads every
// one of these types but DT_FLOAT.
#pragma once

#include "typedvalues.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads count values of the type from the ASCII matrix file at path into buffer (count
// elements of the type's size). Stops at the first text that is not a number; bytes and
// 16-bit values keep the low bits of what was read.
// 0 when exactly count values were read (also for 0), -1 no path or cannot open, -2 the
// file holds fewer numbers (those read stay in buffer; callers treat -2 as a failed load),
// -4 unsupported type (DT_CHAR, DT_I64, DT_U64, DT_FLOAT and above DT_DOUBLE).
int32_t readAsciiMatrix(const char* path, _DataType type, uint64_t count, void* buffer);

// Writes count values of the type from data as an ASCII matrix with columns values per
// line (0 is taken as 1). append adds to the end of an existing file, otherwise the file is
// replaced. An unsupported type (DT_CHAR, DT_I64, DT_U64, DT_BOOL, DT_STRING, unknown) is
// refused before the file is touched.
// 0, -1 no path or cannot open, -3 a write failed (also when the data could not be flushed
// at the end), -4 unsupported type.
int32_t writeAsciiMatrix(const char* path, _DataType type, const void* data, uint64_t count, uint64_t columns, bool append);

// As writeAsciiMatrix, with upper-case hexadecimal digits zero-padded to the element
// width: "%02X" bytes, "%04X" 16-bit values, "%08X" 32-bit values (signed values as their
// two's-complement pattern). Only DT_BYTE to DT_U32; others -4. There is no reader.
int32_t writeAsciiMatrixHex(const char* path, _DataType type, const void* data, uint64_t count, uint64_t columns, bool append);

// Reads size bytes of the file into buffer. 0, -1 no path or cannot open, -2 the file is
// shorter.
int32_t readBinary(const char* path, void* buffer, uint64_t size);

// Writes size bytes to the file, appended or replacing it. 0, -1 no path or cannot open,
// -3 the bytes could not all be written.
int32_t writeBinary(const char* path, const void* data, uint64_t size, bool append);

// Whether path may be handed to the dynamic loader: anything at the name but a regular file
// (a folder, a FIFO, a device) is refused before dlopen, which would read a FIFO for ever.
// False with the text in the loader's own form ("<path>: cannot read file data: Is a
// directory") and the error number (EISDIR, or EINVAL for the other kinds). A name without
// a slash (searched by the loader) and a name with nothing behind it are left to dlopen.
bool checkLibraryFile(const std::string& path, std::string* error, int* errorNumber);

// A file that is replaced (writeAsciiMatrix, writeAsciiMatrixHex and writeBinary without
// append, copyFile) gets its new bytes in a temporary beside it that is renamed over it only
// when complete, so a failure leaves the old file as it was. The system's text of this
// thread's last failed write of these ("No space left on device").
const std::string& lastWriteError();

// The shape of an ASCII matrix file: rows = the number of non-empty lines, columns = the
// count of numbers at the start of the first non-empty line. Always returns 0; a file that
// cannot be opened gives 0 and 0. Null out-pointers are skipped.
int32_t getAsciiMatrixDimensions(const char* path, uint32_t* columns, uint32_t* rows);

// Number of lines of the file; a last line without a line feed counts. With skipEmpty,
// lines of length 0 do not count (a line of blanks does). 0 when the file cannot be opened.
uint64_t getNumberOfLinesInFile(const char* path, bool skipEmpty);

// Reads one line, its line feed included, into *line, which grows as needed (malloc'd;
// the caller frees it, also after -1). A non-null *line with a non-zero *capacity is the
// caller's buffer and is grown with realloc; otherwise a new one is made. Returns the
// number of bytes stored (without the terminating zero, which is always stored), or -1 at
// the end of the file, on a read error, when memory runs out, or when the line does not
// fit in 31 bits (errno EINVAL for null pointers, ENOMEM, EOVERFLOW). A buffer made by this
// call is freed again on -1 and both out-values reset.
int32_t getline(FILE* file, char** line, size_t* capacity);

// Whole-name wildcard match, byte-wise and case-sensitive: "*" matches any run of
// characters (none and "." included), "?" exactly one character that is not ".". False
// when either is null.
bool matchMask(const char* name, const char* mask);

// Appends to files (never clearing it) the entries of dir whose names match mask, in the
// order the system lists them, without "." and ".." and without the lock and claim files the
// program keeps in a folder (namelock.h, folderclaim.h). filesOnly leaves out directories
// (links and other kinds stay); withDir writes each entry as dir + "/" + name. No recursion.
// 0 (also when the listing breaks off midway, with what was appended so far), -5 when the
// directory cannot be opened.
int32_t listFilesInDir(const char* dir, const char* mask, bool filesOnly, bool withDir, std::vector<std::string>& files);

// Copies the bytes of src to dst (created, or replaced when it exists).
// 0, or -1 when src cannot be read (nothing is created then), dst cannot be created, or
// the copy failed midway. Copying a file onto itself leaves it as it is and returns 0.
int32_t copyFile(const char* src, const char* dst);

// Copies every file of the tree below src to the same relative path below dst, creating
// the directories on the way (mode 0700). src is followed when it is a symbolic link, links
// below it are copied as the files they point to but never walked into; directories are
// visited in byte order of their names; empty directories are not reproduced. A src that
// is not a directory copies nothing.
// 0, or -1 when src cannot be walked or a file below it could not be copied (the others
// are copied all the same).
int32_t copyFileDir(const std::string& src, const std::string& dst);

// Removes the file or the tree at path, contents before their directory, without following
// links and without crossing into other file systems. The first entry that cannot be
// removed stops it. 0 when everything was removed, -1 otherwise (also for a missing path).
int32_t deleteFileDir(const std::string& path);

// True when both files can be read and hold the same bytes, compared in chunks of
// chunkSize bytes (0 is taken as 1).
bool isFilesEqual(const char* path1, const char* path2, uint32_t chunkSize);

// The text before the last "/" of path; empty when there is none or it is the first byte.
std::string getFileDir(const std::string& path);

// The extension of a path that may carry a sub-path behind a ":" (data.h5:/frames/a gives
// h5, dir/file.zmf gives zmf, dir.d/file gives nothing). Empty for a null path.
std::string getFileExtWithoutSubPath(const char* path);

namespace zv {

// The text before the last '.' (directories included); the whole text without '.'; "" for
// null.
std::string getFileNameWithoutExt(const char* text);

// The login name of the user with that number, or the number where it has none (a refusal
// that names who holds a file or folder).
std::string userName(unsigned uid);

} // namespace zv
