/*
 * Keeps one HDF5 file open and reads and writes scalars, strings, arrays, growing matrices and
 * attributes in it by path. An open works in place through a journal guard, fills a temporary that
 * replaces the old file, creates a missing file directly, or falls back to reading. Lookups go
 * through groupAt and openDataset, which keep a few HDF5 ids open and lend them out, so these are
 * let go before the file is closed or an item is removed. A replacement takes the old file's name
 * in commit() alone; close() and the destructor drop it. The first reason for a failure stays in
 * mError until the next open, while getters answer a missing or unsuitable item with the caller's
 * default.
 */
#include "hdf.h"

#include "hdfjournal.h"
#include "replacefile.h"

#include <hdf5_hl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An HDF5 identifier closed by its own close function when it goes out of scope; without a
// close function it is borrowed and stays open.
class Id {
public:
    using Closer = herr_t (*)(hid_t);
    // Takes the result of an HDF5 call as it comes: a negative id is a failed call, tested through
    // operator bool and never handed to the closer.
    Id(hid_t id, Closer closer) : id(id), closer(closer) {}
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    ~Id()
    {
        if (id >= 0 && closer)
            closer(id);
    }
    explicit operator bool() const { return id >= 0; }
    hid_t get() const { return id; }
    // Closes now and gives the close's status.
    herr_t close()
    {
        // An id that never opened gives -1 and a borrowed one gives 0, so callers can add up the
        // statuses without knowing which kind they hold. The id is then cleared, which keeps the
        // destructor from closing it a second time.
        herr_t rc = id < 0 ? -1 : closer ? closer(id) : 0;
        id = -1;
        return rc;
    }

private:
    hid_t id;
    Closer closer;
};

// The prefixes /a, /a/b of a path /a/b/c (the whole path included when withLast), without
// empty components.
std::vector<std::string> prefixes(const std::string& path, bool withLast)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t slash = path.find('/', from);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // For "/a/b/c" without withLast the first slash ends an empty component and is skipped,
        // the next two give "/a" and "/a/b", and the last component finds no slash and is left
        // out.
        if (end > from && (slash != std::string::npos || withLast))
            out.push_back(path.substr(0, end));
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return out;
}

// The group path HDF5 is given: the root for the empty path, trailing slashes dropped.
std::string groupPath(std::string path)
{
    // The loop stops at one character, so "/a//" becomes "/a" but "/" stays as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? std::string("/") : path;
}

// Callback of H5Literate for subItems: data is its vector of names, and 0 tells HDF5 to go on with
// the next link.
herr_t file_info(hid_t, const char* name, const H5L_info_t*, void* data)
{
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
}

herr_t attr_info(hid_t location, const char* name, const H5A_info_t*, void* data)
{
    hid_t attribute = H5Aopen(location, name, H5P_DEFAULT);
    // The name is listed whether or not the attribute could be opened.
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    if (attribute >= 0)
        H5Aclose(attribute);
    return 0;
}

// Elements of a dataspace over all its dimensions (1 for a scalar one), -1 when unknown.
int64_t spaceElements(hid_t space)
{
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

} // namespace

namespace {

// The system's reason HDF5 gives for the innermost failure on the error stack (its file
// driver notes "errno = N"), else that failure's own description.
herr_t findReason(unsigned, const H5E_error2_t* error, void* data)
{
    // Called once per record of the error stack, from the innermost outwards; returning 0 goes on
    // to the next record, a positive value ends the walk.
    auto* reason = static_cast<std::string*>(data);
    if (!error || !error->desc)
        return 0;
    // The text searched for is 8 characters long, so at + 8 points at the digits: "errno = 28"
    // gives 28, which strerror turns into words. A number of 0 names no system error and the walk
    // goes on.
    if (const char* at = std::strstr(error->desc, "errno = ")) {
        const int number = std::atoi(at + 8);
        if (number > 0) {
            *reason = std::strerror(number);
            return 1; // stop: the system's reason is the best there is
        }
    }
    // The first description met is the innermost one. It is kept as the fallback while the outer
    // records are still searched for a system error, which would overwrite it.
    if (reason->empty())
        *reason = error->desc;
    return 0;
}

// While it lives, the first failure HDF5 reports on this thread leaves its reason in the
// given text; the handler that was set (printing, or none) still sees every failure. Taken at
// the moment of the failure: the cleanup of HDF5's own composite calls clears the stack.
class CaptureReason {
public:
    // The text is held by reference and must outlive this object. Text already in it is kept, so
    // an earlier reason wins over anything captured here.
    explicit CaptureReason(std::string& reason)
        : reason(reason)
    {
        if (H5Eget_auto2(H5E_DEFAULT, &oldFunc, &oldData) < 0)
            oldFunc = nullptr, oldData = nullptr;
        // HDF5 keeps the address of this object until the destructor puts the old handler back,
        // which is why it cannot be copied. Nested captures end in reverse order, so each one
        // restores the handler it found.
        H5Eset_auto2(H5E_DEFAULT, &CaptureReason::onError, this);
    }
    ~CaptureReason() { H5Eset_auto2(H5E_DEFAULT, oldFunc, oldData); }
    CaptureReason(const CaptureReason&) = delete;
    CaptureReason& operator=(const CaptureReason&) = delete;

private:
    static herr_t onError(hid_t stack, void* data)
    {
        auto* self = static_cast<CaptureReason*>(data);
        // Any HDF5 failure while the capture lives counts, even one the caller could live with.
        // Lookups made during a write should therefore ask whether a link exists instead of trying
        // to open it and failing.
        if (self->reason.empty()) {
            std::string found;
            H5Ewalk2(stack, H5E_WALK_UPWARD, findReason, &found);
            // When the walk finds no text, the reason stays empty and the next failure gets its
            // chance.
            self->reason = found;
        }
        return self->oldFunc ? self->oldFunc(stack, self->oldData) : 0;
    }

    std::string& reason;
    H5E_auto2_t oldFunc = nullptr;
    void* oldData = nullptr;
};

} // namespace

HDF::HDF() = default;

// Anything not committed by now is treated as in close(): changes made in place are kept if the
// file closes well, a replacement is dropped.
HDF::~HDF()
{
    close();
}

// Passes the status through unchanged, so a call can be wrapped where it stands. The general text
// is used when no reason was captured; a captured one such as a full disk is left alone.
int HDF::noted(int status)
{
    if (status < 0 && mError.empty()) {
        fail("the HDF5 library refused the write");
    }
    return status;
}

// Keeps the first reason: later failures are mostly consequences of it. open() and openReading()
// clear the text.
void HDF::fail(const std::string& reason)
{
    if (mError.empty())
        mError = reason;
}

// Gives up the temporary, so the file under the real name keeps what it had. Harmless when there
// is no replacement.
void HDF::dropReplacement()
{
    if (replacement) {
        replacement->abandon();
        replacement.reset();
    }
}

int HDF::open(std::string path, bool mode, uint8_t level)
{
    // The level is kept for the later array and matrix writes of this open; 0 means no
    // compression.
    compressionLevel = level;
    close();
    mError.clear();
    mCommitted = false;
    struct stat info;
    // Three ways from here: an existing file opened for READWRITE is changed in place, OVERWRITE
    // fills a temporary, and a READWRITE path that stat cannot find is created directly under its
    // own name, with neither guard nor replacement.
    if (mode == READWRITE && stat(path.c_str(), &info) == 0) {
        // Written in place through the journal's driver, so that a writer stopped part-way
        // (killed) is undone at the next open, and the file is what it was before that writer.
        guard = std::make_unique<hdfjournal::Guard>();
        // Set to -1 first, so that the tests below treat a guard that did not open and an H5Fopen
        // that failed alike.
        file = -1;
        if (guard->open(path, true, hdfjournal::kWriterWaitMs)) {
            const hid_t access = guard->accessList();
            file = access < 0 ? -1 : H5Fopen(path.c_str(), H5F_ACC_RDWR, access);
            if (file < 0)
                guard->finish(false);
        }
        // A busy file is an error of its own. Falling back to reading here would give the caller a
        // file it cannot write, although waiting longer might have given it one it can.
        if (file < 0 && guard->busy()) {
            fail(guard->error());
            guard.reset();
            file = 0;
            return ERR_ERROR;
        }
        if (file < 0) {
            // A file that may only be read (read-only file or medium) is still opened, for
            // reading: its readers must not be refused, and its writers fail at the write.
            guard.reset();
            // openReading() closes and clears once more, so no reason from the failed attempt at
            // writing is left behind. A return of 0 can therefore mean a file open for reading
            // although READWRITE was asked for.
            return openReading(path, hdfjournal::kReaderWaitMs);
        }
    } else if (mode == OVERWRITE) {
        // The temporary is made (exclusively, with the old file's permissions) and closed
        // empty; HDF5 fills it by name, and only commit() puts it in the old file's place.
        replacement = std::make_unique<zv::ReplaceFile>(path);
        if (!replacement->open() || !replacement->finish()) {
            fail(replacement->error());
            replacement.reset();
            return ERR_ERROR;
        }
        // HDF5 writes under the temporary's name and truncates the empty file made above. The file
        // at path is not touched until commit().
        file = H5Fcreate(replacement->temporaryPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        if (file < 0)
            dropReplacement();
    } else
        file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) {
        noted(ERR_ERROR);
        // A file of 0 stands for "none open"; the other methods test file <= 0 and must not be
        // left with a negative id from a failed call.
        file = 0;
        return ERR_ERROR;
    }
    return 0;
}

// Opens for reading under a guard, taking over the one in held if given. On failure the guard is
// let go, also a held one, and the reason is in mError.
int HDF::openReading(const std::string& path, int waitMs, std::unique_ptr<hdfjournal::Guard> held)
{
    close();
    mError.clear();
    mCommitted = false;
    guard = std::move(held);
    if (!guard)
        guard = std::make_unique<hdfjournal::Guard>();
    // A held guard that is open already has its wait behind it and is used as it is; any other is
    // opened here, waiting up to waitMs.
    if (!guard->isOpen() && !guard->open(path, false, waitMs)) {
        fail(guard->error());
        guard.reset();
        return ERR_ERROR;
    }
    // The access list comes from the guard, so the guard has to be open before the file is, and it
    // stays in place until the file is closed.
    const hid_t access = guard->accessList();
    file = access < 0 ? -1 : H5Fopen(path.c_str(), H5F_ACC_RDONLY, access);
    if (file < 0) {
        fail("the HDF5 library cannot read " + path);
        guard.reset();
        file = 0;
        return ERR_ERROR;
    }
    return 0;
}

// Answers while a guard is held, so false for a file that was created or is being replaced, and
// false again after close() or commit().
bool HDF::openedState(struct stat* out) const
{
    return guard && guard->openedState(out);
}

// Writes to out only when it returns true. The state is recorded in finishGuard(), so a file that
// was newly created or put in place as a replacement has none.
bool HDF::committedState(struct stat* out) const
{
    if (mCommitted)
        *out = mCommittedState;
    return mCommitted;
}

// Ends the journal's part after H5Fclose; closedWhole says whether everything up to there
// succeeded. Without a guard there is nothing to end and the answer is true.
bool HDF::finishGuard(bool closedWhole)
{
    if (!guard)
        return true;
    const bool ok = guard->finish(closedWhole);
    if (!ok)
        fail(guard->error());
    mCommitted = ok && closedWhole && guard->finishedState(&mCommittedState);
    guard.reset();
    // A failed finish counts against a file that had closed whole. When closedWhole is false the
    // caller already knows of the failure, so the answer is true and the caller's own status
    // decides.
    return ok || !closedWhole;
}

// Ends the open without a verdict: the result is 0 whatever happened, and a replacement is thrown
// away. A caller that needs to know whether its data arrived, or wants the replacement in place,
// calls commit().
int HDF::close()
{
    // The kept ids go first: by default HDF5 holds a file open underneath for as long as an object
    // in it is open, even after H5Fclose.
    forgetGroups();
    if (file > 0) {
        const bool closed = H5Fclose(file) >= 0;
        file = 0;
        finishGuard(closed);
    }
    guard.reset();
    dropReplacement();
    return 0;
}

// Closes the file with a verdict: flush, close, end of the journal and then the replacement, in
// that order. The object holds no file afterwards, whatever the result.
int HDF::commit()
{
    CaptureReason capture(mError);
    if (file <= 0) {
        fail("no file is open");
        return ERR_ERROR;
    }
    forgetGroups();
    // A file opened for reading has nothing to flush.
    bool ok = (guard && !guard->writer()) || noted(H5Fflush(file, H5F_SCOPE_LOCAL)) >= 0;
    // The close stands before && ok so that it runs even after a failed flush; otherwise the id
    // would stay open.
    ok = noted(H5Fclose(file)) >= 0 && ok;
    file = 0;
    // What could not all reach the file is undone: the file is as this open found it.
    ok = finishGuard(ok) && ok;
    if (!ok) {
        dropReplacement();
        return ERR_ERROR;
    }
    if (replacement) {
        // Reached only after H5Fclose succeeded, so the temporary is complete before it takes the
        // old file's name.
        const bool replaced = replacement->commit();
        if (!replaced)
            fail(replacement->error());
        replacement.reset();
        if (!replaced)
            return ERR_ERROR;
    }
    return 0;
}

namespace {

// The parent path and the last component of a path, trailing slashes dropped: "/a/b" gives
// "/a" and "b", "/a" gives "" (the root) and "a".
void splitLast(std::string path, std::string& parent, std::string& name)
{
    // "/", and likewise the empty path, ends with both parts empty; callers take an empty name for
    // the root. A path without a slash, such as "a", gets an empty parent and so lies directly
    // under the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        name = path;
    } else {
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

} // namespace

// Closes the kept datasets and groups. Any id lent out by groupAt or openDataset is dead after
// this, so it must not be called between getting such an id and using it.
void HDF::forgetGroups() const
{
    for (OpenItem& d : datasets) {
        if (d.id >= 0)
            H5Dclose(d.id);
        d.id = -1;
        d.path.clear();
    }
    for (OpenItem& g : groups) {
        if (g.id >= 0)
            H5Gclose(g.id);
        g.id = -1;
        g.path.clear();
    }
}

// Gives a borrowed id of the group, or -1 when it is missing or not a group. The caller must not
// close it, and should use it before further lookups, which may push it out of its slot.
hid_t HDF::groupAt(const std::string& path) const
{
    if (file <= 0)
        return -1;
    // HDF5 accepts the file id wherever a group is expected, so the root needs no slot and ends
    // the recursion. "/P/Frame_3" asks for "/P", which asks for "", and both groups are then kept.
    if (path.empty() || path == "/")
        return file;
    // Slots are found by exact spelling: "/a" and "a" mean the same group but take two slots.
    for (const OpenItem& g : groups)
        if (g.id >= 0 && g.path == path)
            return g.id;
    std::string parentPath, name;
    splitLast(path, parentPath, name);
    if (name.empty())
        return groupAt(parentPath);
    // Each link is asked for in its own group, so a missing parent raises no HDF5 error, and
    // the groups met on the way are kept open: the items of one frame are looked up in its
    // group instead of from the root every time.
    const hid_t parent = groupAt(parentPath);
    if (parent < 0 || H5Lexists(parent, name.c_str(), H5P_DEFAULT) <= 0)
        return -1;
    // A link can exist while its target does not, as with a dangling soft link, so the open may
    // still fail.
    const hid_t object = H5Oopen(parent, name.c_str(), H5P_DEFAULT);
    if (object < 0)
        return -1;
    if (H5Iget_type(object) != H5I_GROUP) {
        H5Oclose(object);
        return -1;
    }
    // Slots are reused in turn. The one given up may be the parent just used, which is fine
    // because the child is already open by now.
    OpenItem& slot = groups[nextGroup];
    nextGroup = (nextGroup + 1) % groups.size();
    if (slot.id >= 0)
        H5Gclose(slot.id);
    slot.id = object;
    slot.path = path;
    return object;
}

// Tells whether the link is there, not whether its target can be opened or what kind of object it
// is. The root exists whenever a file is open.
bool HDF::exists(std::string path) const
{
    if (file <= 0)
        return false;
    std::string parentPath, name;
    splitLast(path, parentPath, name);
    if (name.empty())
        return groupAt(parentPath) >= 0;
    const hid_t parent = groupAt(parentPath);
    return parent >= 0 && H5Lexists(parent, name.c_str(), H5P_DEFAULT) > 0;
}

// Type code of a dataset: 0 to 9 for the number types in the table below, 10 for strings, 11 for a
// missing dataset or any other type.
int HDF::type(std::string path)
{
    Id dataset(openDataset(path), nullptr);
    if (!dataset)
        return 11;
    Id stored(H5Dget_type(dataset.get()), H5Tclose);
    if (!stored)
        return 11;
    if (H5Tget_class(stored.get()) == H5T_STRING)
        return 10;
    // The stored type may have another byte order than this machine. Its native counterpart is
    // what can be compared with the table.
    Id native(H5Tget_native_type(stored.get(), H5T_DIR_ASCEND), H5Tclose);
    if (!native)
        return 11;
    // The position in this table is the code callers see, so the order must not change: short is
    // 2, int 4, unsigned int 5, long long 6, double 9.
    const hid_t types[] = {H5T_NATIVE_SCHAR, H5T_NATIVE_UCHAR,  H5T_NATIVE_SHORT, H5T_NATIVE_USHORT,
                           H5T_NATIVE_INT,   H5T_NATIVE_UINT,   H5T_NATIVE_LLONG, H5T_NATIVE_ULLONG,
                           H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE};
    for (int code = 0; code < 10; ++code)
        if (H5Tequal(native.get(), types[code]) > 0)
            return code;
    return 11;
}

bool HDF::isGroup(std::string path) const
{
    return groupAt(path) >= 0;
}

// Gives the first dimension, not the number of elements: a matrix of 3 rows and 4 columns gives 3,
// where elementCount() gives 12. A scalar gives the size of its element in bytes, so "abc" written
// by setString() gives 4 with its terminator. 0 also stands for a missing dataset.
uint64_t HDF::length(std::string path)
{
    if (!exists(path))
        return 0;
    int rank = 0;
    if (H5LTget_dataset_ndims(file, path.c_str(), &rank) < 0 || rank < 0 || rank > 32)
        return 0;
    // A scalar has rank 0; one entry is still made so that the pointer handed to HDF5 is valid.
    // The limit of 32 above is the largest rank HDF5 allows.
    std::vector<hsize_t> dims(std::max(rank, 1));
    H5T_class_t cls;
    size_t elementSize = 0;
    if (H5LTget_dataset_info(file, path.c_str(), dims.data(), &cls, &elementSize) < 0)
        return 0;
    return rank == 0 ? elementSize : dims[0];
}

// The return value is 0 in every case; a missing or unreadable dataset shows as 0 x 0. Either
// pointer may be null.
int HDF::dimensions(std::string path, size_t* width, size_t* height)
{
    size_t w = 0, h = 0;
    int rank = 0;
    if (exists(path) && H5LTget_dataset_ndims(file, path.c_str(), &rank) >= 0 && rank >= 0 && rank <= 32) {
        std::vector<hsize_t> dims(std::max(rank, 1));
        H5T_class_t cls;
        size_t elementSize = 0;
        if (H5LTget_dataset_info(file, path.c_str(), dims.data(), &cls, &elementSize) >= 0) {
            if (rank == 0) {
                w = elementSize;
                h = 1;
            } else {
                // Dimensions are stored with the rows first, so dims[0] is the height. A
                // one-dimensional dataset of 100 elements gives width 0 and height 100.
                w = rank >= 2 ? dims[1] : 0;
                h = dims[0];
            }
        }
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 0;
}

std::vector<std::string> HDF::subItems(std::string path)
{
    std::vector<std::string> names;
    const hid_t group = groupAt(groupPath(path));
    if (group < 0)
        return names;
    hsize_t index = 0;
    // Names come in the order of their characters, not of their numbers: Frame_10 stands before
    // Frame_2.
    H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &index, file_info, &names);
    return names;
}

int HDF::remove(std::string path)
{
    // A group kept open may be the removed item or lie below it.
    forgetGroups();
    // This removes the link, and for a group everything reachable only through it. HDF5 frees the
    // object once no link and no open id refers to it, another reason to let the kept ids go
    // first.
    return H5Ldelete(file, path.c_str(), H5P_DEFAULT);
}

// Gives a borrowed id, or -1 when the path is missing or not a dataset. Callers wrap it in an Id
// without a closer; closing it would leave a dead id in the slot.
hid_t HDF::openDataset(const std::string& path) const
{
    if (file <= 0)
        return -1;
    for (const OpenItem& d : datasets)
        if (d.id >= 0 && d.path == path)
            return d.id;
    std::string parentPath, name;
    splitLast(path, parentPath, name);
    const hid_t parent = groupAt(parentPath);
    if (name.empty() || parent < 0 || H5Lexists(parent, name.c_str(), H5P_DEFAULT) <= 0)
        return -1;
    // H5Oopen takes any object without complaint, and is far cheaper than asking for the
    // object's full information first.
    hid_t object = H5Oopen(parent, name.c_str(), H5P_DEFAULT);
    if (object < 0)
        return -1;
    if (H5Iget_type(object) != H5I_DATASET) {
        H5Oclose(object);
        return -1;
    }
    // Opening a dataset reads its whole header, the dearest step of a small read: the few
    // looked at lately stay open (a frame's Data is asked for its type, size and values).
    OpenItem& slot = datasets[nextDataset];
    // Slots are reused in turn, so an id stays good until as many other datasets as there are
    // slots have been opened.
    nextDataset = (nextDataset + 1) % datasets.size();
    if (slot.id >= 0)
        H5Dclose(slot.id);
    slot.id = object;
    slot.path = path;
    return object;
}

namespace {

int64_t datasetElements(hid_t dataset)
{
    Id space(H5Dget_space(dataset), H5Sclose);
    return space ? spaceElements(space.get()) : -1;
}

} // namespace

// Counts over all dimensions: 0 for an empty dataset, -1 for a missing one.
int64_t HDF::elementCount(const std::string& path)
{
    Id dataset(openDataset(path), nullptr);
    return dataset ? datasetElements(dataset.get()) : -1;
}

// Makes the groups above the last component, not the component itself: "/P/Frame_0/Width" makes
// "/P" and "/P/Frame_0" where they are missing. HDF5 does not make parents by itself with default
// properties, so the setters call this first.
int HDF::createPathDir(std::string path)
{
    for (const std::string& prefix : prefixes(path, false)) {
        if (exists(prefix)) {
            // A dataset standing where a group is needed ends the work. Groups made before it was
            // met stay.
            if (!isGroup(prefix))
                return ERR_CANNOT_CREATE_PATH;
            continue;
        }
        hid_t group = H5Gcreate2(file, prefix.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (group < 0)
            return ERR_CANNOT_CREATE_PATH;
        H5Gclose(group);
    }
    return 0;
}

// ---- scalars ------------------------------------------------------------------------------

template <typename T>
int HDF::setScalar(const std::string& path, hid_t memType, T value)
{
    // The capture comes first so that a failure while making the groups leaves its reason too.
    CaptureReason capture(mError);
    if (createPathDir(path) != 0)
        return ERR_CANNOT_CREATE_PATH;
    if (exists(path)) {
        // A dataset of several values would take them all from the one value given.
        Id dataset(openDataset(path), nullptr);
        if (!dataset || datasetElements(dataset.get()) != 1)
            return ERR_INVALID_SIZE;
        // The dataset keeps the type it was created with, and HDF5 converts the value: an int of
        // 300 written to an unsigned 8-bit dataset is clipped to 255.
        return noted(H5Dwrite(dataset.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value));
    }
    // New values are stored as one-dimensional datasets of one element. getScalar() goes by the
    // element count, so it reads true scalars as well.
    const hsize_t dims[1] = {1};
    return noted(H5LTmake_dataset(file, path.c_str(), 1, dims, memType, &value));
}

// Any failure gives def, as does a dataset of several elements, so a caller cannot tell a stored
// value equal to def from a missing one. memType must describe T exactly, because HDF5 writes that
// many bytes into value.
template <typename T>
T HDF::getScalar(const std::string& path, hid_t memType, T def)
{
    Id dataset(openDataset(path), nullptr);
    if (!dataset || datasetElements(dataset.get()) != 1)
        return def;
    T value = def;
    if (H5Dread(dataset.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
        return def;
    return value;
}

// The setters below pair a C++ type with its HDF5 memory type, which also becomes the stored type
// of a new dataset.
int HDF::setFloat(std::string path, float value) { return setScalar(path, H5T_NATIVE_FLOAT, value); }
int HDF::setDouble(std::string path, double value) { return setScalar(path, H5T_NATIVE_DOUBLE, value); }
// Stored as a signed 8-bit number, also on platforms where plain char is unsigned.
int HDF::setChar(std::string path, char value) { return setScalar(path, H5T_NATIVE_SCHAR, value); }
int HDF::setByte(std::string path, unsigned char value) { return setScalar(path, H5T_NATIVE_UCHAR, value); }
int HDF::setI16(std::string path, short value) { return setScalar(path, H5T_NATIVE_SHORT, value); }
int HDF::setU16(std::string path, unsigned short value) { return setScalar(path, H5T_NATIVE_USHORT, value); }
int HDF::setI32(std::string path, int value) { return setScalar(path, H5T_NATIVE_INT, value); }
int HDF::setU32(std::string path, unsigned int value) { return setScalar(path, H5T_NATIVE_UINT, value); }
int HDF::setI64(std::string path, long long value) { return setScalar(path, H5T_NATIVE_LLONG, value); }
int HDF::setU64(std::string path, unsigned long long value) { return setScalar(path, H5T_NATIVE_ULLONG, value); }
int HDF::setBool(std::string path, bool value)
{
    return setScalar(path, H5T_NATIVE_UCHAR, static_cast<unsigned char>(value ? 1 : 0));
}

float HDF::getFloat(std::string path, float def) { return getScalar(path, H5T_NATIVE_FLOAT, def); }
double HDF::getDouble(std::string path, double def) { return getScalar(path, H5T_NATIVE_DOUBLE, def); }
char HDF::getChar(std::string path, char def) { return getScalar(path, H5T_NATIVE_SCHAR, def); }
unsigned char HDF::getByte(std::string path, unsigned char def) { return getScalar(path, H5T_NATIVE_UCHAR, def); }
short HDF::getI16(std::string path, short def) { return getScalar(path, H5T_NATIVE_SHORT, def); }
unsigned short HDF::getU16(std::string path, unsigned short def) { return getScalar(path, H5T_NATIVE_USHORT, def); }
int HDF::getI32(std::string path, int def) { return getScalar(path, H5T_NATIVE_INT, def); }
unsigned int HDF::getU32(std::string path, unsigned int def) { return getScalar(path, H5T_NATIVE_UINT, def); }
long long HDF::getI64(std::string path, long long def) { return getScalar(path, H5T_NATIVE_LLONG, def); }
unsigned long long HDF::getU64(std::string path, unsigned long long def)
{
    return getScalar(path, H5T_NATIVE_ULLONG, def);
}
bool HDF::getBool(std::string path, bool def)
{
    // Read as a number, so any stored value but 0 counts as true, whoever wrote it. Larger numbers
    // are clipped on conversion and stay different from 0.
    return getScalar(path, H5T_NATIVE_SCHAR, static_cast<signed char>(def ? 1 : 0)) != 0;
}

int HDF::setString(std::string path, std::string text)
{
    CaptureReason capture(mError);
    if (createPathDir(path) != 0)
        return ERR_CANNOT_CREATE_PATH;
    // The length is part of a fixed-length string's type, so a longer text would not fit the old
    // dataset. It is removed and made again at the new size.
    if (exists(path))
        remove(path);
    return noted(H5LTmake_dataset_string(file, path.c_str(), text.c_str()));
}

std::string HDF::getString(std::string path, std::string def)
{
    // Variable-length strings would need their own read; only fixed-length ones are written.
    Id dataset(openDataset(path), nullptr);
    if (!dataset || datasetElements(dataset.get()) != 1)
        return def;
    Id stored(H5Dget_type(dataset.get()), H5Tclose);
    if (!stored || H5Tget_class(stored.get()) != H5T_STRING || H5Tis_variable_str(stored.get()) != 0)
        return def;
    const size_t size = H5Tget_size(stored.get());
    if (size == 0)
        return def;
    // One byte more than the stored size, set to zero: a string of 5 bytes that fills its dataset
    // without a terminator still ends.
    std::vector<char> text(size + 1, '\0');
    // Read with the stored type itself, so nothing is converted. The result then ends at the first
    // zero byte, while padding with spaces would remain part of the text.
    if (H5Dread(dataset.get(), stored.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()) < 0)
        return def;
    return std::string(text.data());
}

// ---- arrays -------------------------------------------------------------------------------

int HDF::setCompressDataSet(std::string path, const void* data, size_t count, hid_t dataType)
{
    // Chooses among three layouts: compressed chunks when a level is set and there is data, an
    // empty dataset for a count of 0, and otherwise a contiguous one. dataType is both the type in
    // memory and the stored type; count is in elements.
    CaptureReason capture(mError);
    if (createPathDir(path) != 0)
        return ERR_CANNOT_CREATE_PATH;
    const hsize_t dims[1] = {count};
    if (compressionLevel > 0 && count > 0) {
        // Chunking and compression are fixed when a dataset is created, so an old dataset is
        // replaced and not written into.
        if (exists(path))
            remove(path);
        // A chunk may not be larger than a dataset of fixed size, hence the minimum: 1000 elements
        // make one chunk of 1000, while 100000 make two of 65536, the second partly filled.
        const hsize_t chunk[1] = {std::min<hsize_t>(count, 65536)};
        Id space(H5Screate_simple(1, dims, nullptr), H5Sclose);
        Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (!space || !properties)
            return ERR_ERROR;
        // HDF5 statuses are negative on failure and not positive here, so the sum is negative as
        // soon as one step failed.
        herr_t status = H5Pset_chunk(properties.get(), 1, chunk);
        status += H5Pset_deflate(properties.get(), compressionLevel);
        Id dataset(H5Dcreate2(file, path.c_str(), dataType, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT),
                   H5Dclose);
        if (!dataset)
            return ERR_ERROR;
        status += noted(H5Dwrite(dataset.get(), dataType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
        status += properties.close();
        // Chunks may wait in HDF5's cache and be compressed and written at this close, so its
        // status counts as much as that of the write.
        status += dataset.close();
        status += space.close();
        return status < 0 ? status : 0;
    }
    if (exists(path)) {
        // Rewritten in place only when it is of the same size and type; anything else stays
        // and makes the creation below fail.
        Id dataset(openDataset(path), nullptr);
        // The count covers all dimensions, so a matrix with the same number of elements is
        // overwritten row after row and keeps its shape.
        if (dataset && datasetElements(dataset.get()) == int64_t(count)) {
            Id stored(H5Dget_type(dataset.get()), H5Tclose);
            if (stored && H5Tequal(stored.get(), dataType) > 0)
                return noted(H5Dwrite(dataset.get(), dataType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
        }
    }
    if (count == 0) {
        // An empty dataset: nothing to write, no chunk to ask for.
        Id space(H5Screate_simple(1, dims, nullptr), H5Sclose);
        if (!space)
            return ERR_ERROR;
        Id dataset(H5Dcreate2(file, path.c_str(), dataType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                   H5Dclose);
        return dataset ? 0 : ERR_ERROR;
    }
    return noted(H5LTmake_dataset(file, path.c_str(), 1, dims, dataType, data));
}

// The array setters below differ in the element type alone; count is a number of elements, not of
// bytes.
int HDF::setByteBuff(std::string path, const unsigned char* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_UCHAR);
}
int HDF::setFloatBuff(std::string path, const float* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_FLOAT);
}
int HDF::setDoubleBuff(std::string path, const double* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_DOUBLE);
}
int HDF::setI16Buff(std::string path, const short* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_SHORT);
}
int HDF::setU16Buff(std::string path, const unsigned short* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_USHORT);
}
int HDF::setI32Buff(std::string path, const int* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_INT);
}
int HDF::setU32Buff(std::string path, const unsigned int* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_UINT);
}
int HDF::setI64Buff(std::string path, const long long* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_LLONG);
}
int HDF::setU64Buff(std::string path, const unsigned long long* data, size_t count)
{
    return setCompressDataSet(path, data, count, H5T_NATIVE_ULLONG);
}

// Reads the whole dataset or nothing: count must equal the stored number of elements, so a buffer
// of count elements is never overrun.
int HDF::getBuff(const std::string& path, hid_t memType, void* data, size_t count)
{
    Id dataset(openDataset(path), nullptr);
    const int64_t elements = dataset ? datasetElements(dataset.get()) : -1;
    // A missing dataset gives ERR_INVALID_SIZE when values were expected, and falls through to
    // ERR_ERROR below when count is 0. An empty dataset read with count 0 succeeds without
    // touching data.
    if (elements < 0 ? count != 0 : uint64_t(elements) != uint64_t(count))
        return ERR_INVALID_SIZE;
    if (elements <= 0)
        return elements < 0 ? ERR_ERROR : 0;
    return H5Dread(dataset.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0 ? ERR_ERROR : 0;
}

// The array getters below name the type of the caller's buffer. The stored type may be another
// number type, which HDF5 converts while reading.
int HDF::getByteBuff(std::string path, unsigned char* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_UCHAR, data, count);
}
int HDF::getCharBuff(std::string path, signed char* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_SCHAR, data, count);
}
int HDF::getFloatBuff(std::string path, float* data, size_t count) { return getBuff(path, H5T_NATIVE_FLOAT, data, count); }
int HDF::getDoubleBuff(std::string path, double* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_DOUBLE, data, count);
}
int HDF::getI16Buff(std::string path, short* data, size_t count) { return getBuff(path, H5T_NATIVE_SHORT, data, count); }
int HDF::getU16Buff(std::string path, unsigned short* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_USHORT, data, count);
}
int HDF::getI32Buff(std::string path, int* data, size_t count) { return getBuff(path, H5T_NATIVE_INT, data, count); }
int HDF::getU32Buff(std::string path, unsigned int* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_UINT, data, count);
}
int HDF::getI64Buff(std::string path, long long* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_LLONG, data, count);
}
int HDF::getU64Buff(std::string path, unsigned long long* data, size_t count)
{
    return getBuff(path, H5T_NATIVE_ULLONG, data, count);
}

// ---- matrices -----------------------------------------------------------------------------

int HDF::setCompressMatrixAppend(std::string path, const void* data, size_t width, size_t height, hid_t dataType,
                                 bool appendRows)
{
    // The first block creates the matrix and later ones are added below it (appendRows) or to its
    // right. The side that does not grow must stay the same.
    CaptureReason capture(mError);
    if (createPathDir(path) != 0)
        return ERR_CANNOT_CREATE_PATH;
    const hsize_t block[2] = {height, width};
    if (!exists(path)) {
        // One dimension is left without a limit so that the matrix can grow that way; the other is
        // fixed for good. A matrix begun by rows can therefore not be continued by columns.
        const hsize_t maxDims[2] = {appendRows ? H5S_UNLIMITED : hsize_t(height),
                                    appendRows ? hsize_t(width) : H5S_UNLIMITED};
        Id space(H5Screate_simple(2, block, maxDims), H5Sclose);
        Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (!space || !properties)
            return ERR_ERROR;
        herr_t status = 0;
        if (compressionLevel > 0)
            status += H5Pset_deflate(properties.get(), compressionLevel);
        // HDF5 lets a dataset grow only in chunked layout, so chunks are set even without
        // compression. The first block's shape becomes the chunk shape, and later blocks may be of
        // another size.
        status += H5Pset_chunk(properties.get(), 2, block);
        Id dataset(H5Dcreate2(file, path.c_str(), dataType, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT),
                   H5Dclose);
        if (!dataset)
            return ERR_ERROR;
        status += noted(H5Dwrite(dataset.get(), dataType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
        status += properties.close();
        status += dataset.close();
        status += space.close();
        return status < 0 ? status : 0;
    }
    Id dataset(openDataset(path), nullptr);
    if (!dataset)
        return ERR_ERROR;
    hsize_t dims[2] = {0, 0};
    {
        Id space(H5Dget_space(dataset.get()), H5Sclose);
        if (!space || H5Sget_simple_extent_ndims(space.get()) != 2)
            return ERR_INVALID_SIZE;
        H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    }
    // A block whose other side differs from the stored one cannot continue the matrix.
    if (appendRows ? dims[1] != width : dims[0] != height)
        return ERR_INVALID_SIZE;
    // By rows, a stored 2 x 4 matrix (height x width) and a block of 3 x 4 give 5 x 4. By columns,
    // 2 x 4 and a block of 2 x 3 give 2 x 7.
    const hsize_t extent[2] = {appendRows ? dims[0] + height : dims[0], appendRows ? dims[1] : dims[1] + width};
    herr_t status = noted(H5Dset_extent(dataset.get(), extent));
    if (status < 0)
        return status;
    // Asked for after the extent has grown; the dataspace read earlier still describes the old
    // size and could not hold the new block.
    Id fileSpace(H5Dget_space(dataset.get()), H5Sclose);
    Id memSpace(H5Screate_simple(2, block, nullptr), H5Sclose);
    if (!fileSpace || !memSpace)
        return ERR_ERROR;
    // The block begins where the old data ended: row 2, column 0 in the example by rows, and row
    // 0, column 4 in the one by columns.
    const hsize_t start[2] = {appendRows ? dims[0] : 0, appendRows ? 0 : dims[1]};
    status = H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, block, nullptr);
    if (status < 0)
        return status;
    status += noted(H5Dwrite(dataset.get(), dataType, memSpace.get(), fileSpace.get(), H5P_DEFAULT, data));
    // This id is borrowed, so the close gives 0 and the dataset stays open in its slot for the
    // next block.
    status += dataset.close();
    status += fileSpace.close();
    status += memSpace.close();
    return status < 0 ? status : 0;
}

// Reads the whole matrix when its stored size is exactly width x height; buffer must hold that
// many elements of dataType. Decompression is done by HDF5 during the read.
int HDF::getCompressMatrix(std::string path, void* buffer, size_t width, size_t height, hid_t dataType)
{
    if (!exists(path))
        return ERR_NOT_FOUND;
    int rank = 0;
    if (H5LTget_dataset_ndims(file, path.c_str(), &rank) < 0 || rank != 2)
        return ERR_INVALID_SIZE;
    size_t w = 0, h = 0;
    dimensions(path, &w, &h);
    if (w != width || h != height)
        return ERR_INVALID_SIZE;
    return H5LTread_dataset(file, path.c_str(), dataType, buffer) < 0 ? ERR_ERROR : 0;
}

// ---- attributes ---------------------------------------------------------------------------

bool HDF::attribExists(std::string path, std::string name)
{
    if (!exists(path))
        return false;
    // The empty path means the root, in the same way as in exists(), but HDF5 itself needs it
    // spelled "/".
    Id object(H5Oopen(file, path.empty() ? "/" : path.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object)
        return false;
    return H5Aexists(object.get(), name.c_str()) > 0;
}

// A missing object gives ERR_NOT_FOUND and not 0, which attribs() alone could not tell apart.
int HDF::attribCount(std::string path)
{
    if (!exists(path))
        return ERR_NOT_FOUND;
    return static_cast<int>(attribs(path).size());
}

std::vector<std::string> HDF::attribs(std::string path)
{
    std::vector<std::string> names;
    if (!exists(path))
        return names;
    Id object(H5Oopen(file, path.empty() ? "/" : path.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object)
        return names;
    hsize_t index = 0;
    H5Aiterate2(object.get(), H5_INDEX_NAME, H5_ITER_INC, &index, attr_info, &names);
    return names;
}

// The object must exist already: unlike the dataset setters, this makes no groups.
template <typename T>
int HDF::setAttrib(const std::string& path, const std::string& name, hid_t memType, T value)
{
    CaptureReason capture(mError);
    if (!exists(path))
        return ERR_NOT_FOUND;
    Id object(H5Oopen(file, path.empty() ? "/" : path.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object)
        return ERR_ERROR;
    // An attribute of the same name is deleted and made anew, so its type and size may change from
    // one write to the next.
    if (H5Aexists(object.get(), name.c_str()) > 0 && H5Adelete(object.get(), name.c_str()) < 0)
        return ERR_ERROR;
    const hsize_t dims[1] = {1};
    Id space(H5Screate_simple(1, dims, nullptr), H5Sclose);
    // When the dataspace failed, -1 goes into the Id and the one test below covers both failures.
    Id attribute(space ? H5Acreate2(object.get(), name.c_str(), memType, space.get(), H5P_DEFAULT, H5P_DEFAULT) : -1,
                 H5Aclose);
    if (!attribute)
        return ERR_ERROR;
    herr_t status = noted(H5Awrite(attribute.get(), memType, &value));
    status += attribute.close();
    return status < 0 ? status : 0;
}

// Follows getScalar(): def for a missing attribute, one of several elements or a failed read.
// memType must match T.
template <typename T>
T HDF::getAttrib(const std::string& path, const std::string& name, hid_t memType, T def)
{
    if (!attribExists(path, name))
        return def;
    Id attribute(H5Aopen_by_name(file, path.empty() ? "/" : path.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
                 H5Aclose);
    if (!attribute)
        return def;
    Id space(H5Aget_space(attribute.get()), H5Sclose);
    if (!space || spaceElements(space.get()) != 1)
        return def;
    T value = def;
    if (H5Aread(attribute.get(), memType, &value) < 0)
        return def;
    return value;
}

int HDF::setAttribFloat(std::string p, std::string n, float v) { return setAttrib(p, n, H5T_NATIVE_FLOAT, v); }
int HDF::setAttribDouble(std::string p, std::string n, double v) { return setAttrib(p, n, H5T_NATIVE_DOUBLE, v); }
int HDF::setAttribChar(std::string p, std::string n, char v) { return setAttrib(p, n, H5T_NATIVE_SCHAR, v); }
int HDF::setAttribByte(std::string p, std::string n, unsigned char v) { return setAttrib(p, n, H5T_NATIVE_UCHAR, v); }
int HDF::setAttribI16(std::string p, std::string n, short v) { return setAttrib(p, n, H5T_NATIVE_SHORT, v); }
int HDF::setAttribU16(std::string p, std::string n, unsigned short v) { return setAttrib(p, n, H5T_NATIVE_USHORT, v); }
int HDF::setAttribI32(std::string p, std::string n, int v) { return setAttrib(p, n, H5T_NATIVE_INT, v); }
int HDF::setAttribU32(std::string p, std::string n, unsigned int v) { return setAttrib(p, n, H5T_NATIVE_UINT, v); }
int HDF::setAttribI64(std::string p, std::string n, long long v) { return setAttrib(p, n, H5T_NATIVE_LLONG, v); }
int HDF::setAttribString(std::string path, std::string name, std::string value)
{
    if (!exists(path))
        return ERR_NOT_FOUND;
    // An attribute of that name is replaced. A failure here is told by the return value; no reason
    // is recorded for it.
    return H5LTset_attribute_string(file, path.empty() ? "/" : path.c_str(), name.c_str(), value.c_str());
}

float HDF::getAttribFloat(std::string p, std::string n, float d) { return getAttrib(p, n, H5T_NATIVE_FLOAT, d); }
double HDF::getAttribDouble(std::string p, std::string n, double d) { return getAttrib(p, n, H5T_NATIVE_DOUBLE, d); }
char HDF::getAttribChar(std::string p, std::string n, char d) { return getAttrib(p, n, H5T_NATIVE_SCHAR, d); }
unsigned char HDF::getAttribByte(std::string p, std::string n, unsigned char d)
{
    return getAttrib(p, n, H5T_NATIVE_UCHAR, d);
}
short HDF::getAttribI16(std::string p, std::string n, short d) { return getAttrib(p, n, H5T_NATIVE_SHORT, d); }
unsigned short HDF::getAttribU16(std::string p, std::string n, unsigned short d)
{
    return getAttrib(p, n, H5T_NATIVE_USHORT, d);
}
int HDF::getAttribI32(std::string p, std::string n, int d) { return getAttrib(p, n, H5T_NATIVE_INT, d); }
unsigned int HDF::getAttribU32(std::string p, std::string n, unsigned int d)
{
    return getAttrib(p, n, H5T_NATIVE_UINT, d);
}
long long HDF::getAttribI64(std::string p, std::string n, long long d) { return getAttrib(p, n, H5T_NATIVE_LLONG, d); }

std::string HDF::getAttribString(std::string path, std::string name, std::string def)
{
    if (!attribExists(path, name))
        return def;
    const std::string object = path.empty() ? "/" : path;
    Id attribute(H5Aopen_by_name(file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attribute)
        return def;
    Id stored(H5Aget_type(attribute.get()), H5Tclose);
    Id space(H5Aget_space(attribute.get()), H5Sclose);
    // Takes a single fixed-length string; variable-length strings, arrays of strings and numbers
    // give def.
    if (!stored || !space || H5Tget_class(stored.get()) != H5T_STRING || H5Tis_variable_str(stored.get()) != 0 ||
        spaceElements(space.get()) != 1)
        return def;
    const size_t size = H5Tget_size(stored.get());
    std::vector<char> text(size + 1, '\0');
    Id memType(H5Tcopy(H5T_C_S1), H5Tclose);
    // The memory type gets the stored size, so the read stays within text. HDF5 refuses a size of
    // 0, which then gives def.
    if (!memType || H5Tset_size(memType.get(), size) < 0 || H5Aread(attribute.get(), memType.get(), text.data()) < 0)
        return def;
    return std::string(text.data());
}
