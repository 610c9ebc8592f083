/*
 * Converts raw files by opening and judging the input, preparing the output and letting a walk
 * from t3rwalk.h go through the packets. The walk reports progress and watches mAbort through its
 * hooks. Each public operation clears mAbort first and ends through either fail or finish, so
 * sigFinished is emitted once per call. Output streams are committed only after the walk
 * succeeded, and success is signalled only after the commit. The error text has its own lock
 * because other threads may read it.
 */
#include "t3datamgr.h"
#include "cnumbers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filesave.h"
#include "t3rwalk.h"
#include "tpx3pixelfile.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginT3feed {

namespace {

constexpr const char* kCannotOpenInput = "Cannot open input file %s";
constexpr const char* kCannotOpenOutput = "Cannot open output file %s";
constexpr const char* kCannotWriteOutput = "Cannot write output file %s";
// Writing onto the input would empty it before it is read.
constexpr const char* kOutputIsInput = "The output file %s is the input file";

// The input's size from a stream of its own, as the progress needs it; -1 when it cannot be
// opened.
int64_t fileSize(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    // Stays -1 when seeking fails, and ftell gives -1 on failure too; Input::open takes any
    // negative size as a file it cannot open.
    int64_t size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Whether output names the file that input names (links and relative names resolved).
bool sameFile(const char* input, const char* output)
{
    // Device and inode together identify a file. An output that does not exist yet fails stat and
    // therefore counts as different.
    struct stat a, b;
    if (::stat(input, &a) != 0 || ::stat(output, &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool endsWith(const char* text, const char* tail)
{
    const size_t n = std::strlen(text), m = std::strlen(tail);
    // The length test comes first, as a text shorter than the tail would otherwise be read before
    // its start.
    return n >= m && std::memcmp(text + n - m, tail, m) == 0;
}

// An input opened for an operation: its size, the stream after the header, and the header.
struct Input {
    FILE* file = nullptr;
    int64_t size = -1;
    uint8_t header[t3feed::kHeaderSize] = {};
    int layout = 0;  // 0 when the header is not accepted

    // Owns the stream, so each early return of an operation closes it. close resets the pointer,
    // which makes a second call harmless.
    ~Input() { close(); }
    void close()
    {
        if (file)
            std::fclose(file);
        file = nullptr;
    }
    // True means only that the file could be read; the caller must still check layout. On return
    // the stream stands behind the header, whose bytes are kept for the walk.
    bool open(const char* path)
    {
        size = fileSize(path);
        if (size < 0)
            return false;
        file = std::fopen(path, "rb");
        if (!file)
            return false;
        // A file shorter than the header gives a smaller count, which is passed on so that the
        // judgement knows how many bytes are real.
        const size_t got = std::fread(header, 1, sizeof header, file);
        layout = t3feed::headerLayout(header, got);
        return true;
    }
};

// Closes an output stream, flushing it first: false when either fails.
} // namespace

DataMgr::DataMgr(zv::IZarvo* core, QObject* parent) : QObject(parent), mCore(core) {}

std::string DataMgr::lastError() const
{
    // Returns a copy made under the lock, since the operation's thread may replace the text at any
    // moment.
    std::lock_guard<std::mutex> lock(mErrorLock);
    return mLastError;
}

bool DataMgr::logError(bool result, const char* format, ...)
{
    const cnum::Scope numbers;
    std::vector<char> text(512);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // The result excludes the terminator: 511 characters fit into 512 bytes, while 600 make the
    // buffer grow to 601 and the text is formatted again.
    if (needed >= int(text.size())) {
        text.resize(size_t(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    {
        std::lock_guard<std::mutex> lock(mErrorLock);
        // A negative count means formatting failed; the bare format is kept then. The lock covers
        // just this assignment, not the formatting.
        mLastError = needed < 0 ? std::string(format) : std::string(text.data());
    }
    return result;
}

// The text is kept before the outcome is signalled, so that a listener of sigFinished reads
// this failure's text and never the previous one.
bool DataMgr::fail(const char* format, const char* path)
{
    if (path)
        logError(false, format, path);
    else
        logError(false, "%s", format);
    emit sigFinished(false);
    return false;
}

bool DataMgr::finish()
{
    emit sigProgress(100.0);
    emit sigFinished(true);
    return true;
}

bool DataMgr::convertTpx3RawFileToTpx3PixelFile(const char* input, const char* output, unsigned& index)
{
    // A request left over from an earlier operation must not stop this one.
    mAbort.store(false);
    Input in;
    if (!input || !in.open(input))
        return fail(kCannotOpenInput, input ? input : "");
    if (output && sameFile(input, output))
        return fail(kOutputIsInput, output);
    if (in.layout == 0)
        return fail("Invalid file", nullptr);
    // The header is read here only to choose the layout: 2 stands for 6-byte packets, 1 for 8-byte
    // packets. writePixelFile opens the input again and repeats the checks, as it is also reached
    // without this method.
    if (in.layout == 2) {
        in.close();
        return convertKavloTpx3RawToTpx3PixelFile(input, output, index);
    }
    in.close();
    return writePixelFile(input, output, index, 1);
}

bool DataMgr::convertKavloTpx3RawToTpx3PixelFile(const char* input, const char* output, unsigned& index)
{
    mAbort.store(false);
    return writePixelFile(input, output, index, 2);
}

bool DataMgr::writePixelFile(const char* input, const char* output, unsigned& index, int layout)
{
    Input in;
    if (!input || !in.open(input))
        return fail(kCannotOpenInput, input ? input : "");
    if (output && sameFile(input, output))
        return fail(kOutputIsInput, output);
    // The header is judged before the output is opened, so that a wrong input never empties
    // an existing output.
    if (in.layout != layout)
        return fail("Invalid file", nullptr);
    if (!output)
        return fail(kCannotOpenOutput, "");
    // Tested without the dot; any other ending gives binary records.
    const bool text = endsWith(output, "t3pa");
    // The first input replaces the output only once converted whole; a later one is appended,
    // and cut off again when it fails, so the inputs converted before stay whole.
    // The walk counts index on: whether this is the first input is taken now.
    const bool first = index == 0;
    // Both objects are built, but only the one that matches first is opened, written and
    // committed.
    zv::SaveFile fresh(output);
    zv::AppendFile appended(output);
    const bool opened = first ? fresh.open() : appended.open();
    FILE* out = first ? fresh.file() : appended.file();
    // Evaluated when called, so it gives the error of the step that has just failed.
    const auto reason = [&] { return std::string(output) + ": " + (first ? fresh.error() : appended.error()); };
    if (!opened || !out)
        return fail(kCannotOpenOutput, reason().c_str());
    t3feed::WalkHooks hooks;
    hooks.progress = [this](double p) { emit sigProgress(p); };
    hooks.abort = &mAbort;
    // Successful library calls leave errno alone, so an old value would be reported as the cause.
    // It is saved right after each step, before other calls can change it, and EIO stands in when
    // it is 0.
    errno = 0;
    // Only a new text output gets the header line: index 0 with "a.t3pa" writes it, while index 0
    // with "a.t3p" or index 1000 with "a.t3pa" goes straight to the rows.
    bool written = !(first && text) || tpx3::writeT3paHeader(out) == 0;
    int walkErrno = errno;
    if (written) {
        errno = 0;
        const t3feed::WalkResult r = t3feed::convertPixels(in.file, uint64_t(in.size), in.header, out, text, index, hooks);
        walkErrno = errno;
        if (r == t3feed::WalkResult::ReadFailed)
            return fail(kCannotOpenInput, input);
        // An aborted walk counts as written, so what it produced is committed and the call ends
        // with success.
        written = r != t3feed::WalkResult::WriteFailed;
    }
    if (!written)
        return fail(kCannotWriteOutput, (std::string(output) + ": " + std::strerror(walkErrno ? walkErrno : EIO)).c_str());
    // Writes are buffered, so an error may show up only here; finish must not come earlier.
    if (!(first ? fresh.commit() : appended.commit()))
        return fail(kCannotWriteOutput, reason().c_str());
    return finish();
}

bool DataMgr::filterTpx3RawFile(const char* input, const char* output)
{
    mAbort.store(false);
    Input in;
    if (!input || !in.open(input))
        return fail(kCannotOpenInput, input ? input : "");
    if (output && sameFile(input, output))
        return fail(kOutputIsInput, output);
    // Only 8-byte packets can be filtered; the check precedes the opening of the output, so a
    // wrong input leaves an existing one alone.
    if (in.layout != 1)
        return fail("Invalid file", nullptr);
    if (!output)
        return fail(kCannotOpenOutput, "");
    zv::SaveFile replaced(output);
    if (!replaced.open())
        return fail(kCannotOpenOutput, (std::string(output) + ": " + replaced.error()).c_str());
    t3feed::WalkHooks hooks;
    hooks.progress = [this](double p) { emit sigProgress(p); };
    hooks.abort = &mAbort;
    errno = 0;
    const t3feed::WalkResult r = t3feed::filterRaw(in.file, uint64_t(in.size), in.header, replaced.file(), hooks);
    const int walkErrno = errno;
    if (r == t3feed::WalkResult::ReadFailed)
        return fail(kCannotOpenInput, input);
    if (r == t3feed::WalkResult::WriteFailed)
        return fail(kCannotWriteOutput, (std::string(output) + ": " + std::strerror(walkErrno ? walkErrno : EIO)).c_str());
    // Until this succeeds the new content has not taken the place of the output, so the failures
    // above return without it.
    if (!replaced.commit())
        return fail(kCannotWriteOutput, (std::string(output) + ": " + replaced.error()).c_str());
    return finish();
}

// Collects hits in one frame with three sub-frames, saves it to output whenever frameTime is
// exceeded, clears it and goes on. The core writes by path, so no output stream is held here.
bool DataMgr::convertTpx3RawFileToFrames(const char* input, const char* output, double frameTime)
{
    mAbort.store(false);
    Input in;
    if (!input || !in.open(input))
        return fail(kCannotOpenInput, input ? input : "");
    if (output && sameFile(input, output))
        return fail(kOutputIsInput, output);
    if (in.layout != 1)
        return fail("Invalid file", nullptr);
    if (!output || !*output)
        return fail(kCannotOpenOutput, output ? output : "");
    zv::IDataMgr* data = mCore ? mCore->dataMgr() : nullptr;
    zv::IMpxFrame* frame = data ? data->createFrame(256, 256, ZV_FRAMETYPE_U64) : nullptr;
    if (!frame)
        return fail("Cannot create frame", nullptr);
    // Destroys the frame on each return below; it is declared after the null check because it
    // calls destroy unconditionally.
    struct Release {
        zv::IMpxFrame* f;
        ~Release() { f->destroy(); }
    } release{frame};
    frame->fillWithZeros();
    zv::IMpxFrame* toaFrame = frame->addSubFrame("TOA");
    zv::IMpxFrame* totFrame = frame->addSubFrame("TOT");
    zv::IMpxFrame* eventFrame = frame->addSubFrame("Event");
    // The null tests come first, so init is called only on sub-frames that exist.
    if (!toaFrame || !totFrame || !eventFrame || toaFrame->init(256, 256, ZV_FRAMETYPE_DOUBLE) != 0 ||
        totFrame->init(256, 256, ZV_FRAMETYPE_I16) != 0 || eventFrame->init(256, 256, ZV_FRAMETYPE_U32) != 0)
        return fail("Cannot create frame", nullptr);
    toaFrame->fillWithZeros();
    totFrame->fillWithZeros();
    eventFrame->fillWithZeros();
    uint64_t* main = frame->dataU64();
    double* toa = toaFrame->dataDouble();
    int16_t* tot = totFrame->dataI16();
    uint32_t* events = eventFrame->dataU32();
    if (!main || !toa || !tot || !events)
        return fail("Cannot create frame", nullptr);

    bool saveFailed = false;
    // A frame without hits has sum 0 and is not written. Failure is left in saveFailed, which the
    // callers of this lambda check.
    auto saveFrame = [&] {
        // The core writes the sub-frames beside the output ("_TOA", "_TOT", "_Event"); without
        // the flag it would leave the main frame with its packed hit values out.
        if (frame->sum() != 0 && frame->save(output, ZV_FTYPE_MULTI_FRAME, ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME) != 0)
            saveFailed = true;
    };
    auto clearFrames = [&] {
        frame->fillWithZeros();
        eventFrame->fillWithZeros();
        totFrame->fillWithZeros();
        toaFrame->fillWithZeros();
    };
    // Negative means no start time yet; hit times come from an unsigned count and are never below
    // 0, so the two cannot be confused.
    double start = -1;
    auto add = [&](const zv::_RawTpx3Pixel* hits, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const zv::_RawTpx3Pixel& h = hits[k];
            // The time counter runs at 40 MHz, 25 ns a step: a count of 4000000 is 0.1 s.
            const double t = double(uint64_t(h.toa)) / 40000000.0;
            if (start < 0)
                start = t;
            // With frameTime 0.1 and a start at 2.0 s, a hit at 2.05 s joins the frame, while one
            // at 2.15 s first has it saved and cleared and is then entered into the empty one.
            if (t - start > frameTime) {
                saveFrame();
                if (saveFailed)
                    return false;
                clearFrames();
                start = -1;
            }
            const uint32_t hitTot = uint32_t(h.tot);
            // Checked after the time, so a hit without ToT leaves no mark in the pixels but can
            // still close a frame.
            if (hitTot == 0)
                continue;
            // The mask keeps the index within the 65536 pixels of a 256 x 256 frame.
            const uint32_t i = uint32_t(h.index) & 0xFFFF;
            const uint32_t ftoa = uint32_t(h.ftoa);
            const uint64_t toa14 = uint64_t(h.toa) & 0x3FFF;
            // A pixel hit repeatedly counts up here, while its other values are those of the
            // latest hit.
            const uint32_t n = ++events[i];
            // Packs the hit count from bit 48, 5 bits of ftoa from bit 42, 10 bits of ToT from bit
            // 32 and the low 14 bits of toa from bit 0. As the count is at least 1, an entered
            // pixel is not zero.
            main[i] = uint64_t(n) << 48 | uint64_t(ftoa & 0x1F) << 42 | uint64_t(hitTot & 0x3FF) << 32 | toa14;
            // In nanoseconds, the fine count being subtracted in steps of 25/16: toa14 = 100 and
            // ftoa = 3 give 2500 - 4.6875 = 2495.3125.
            toa[i] = 25.0 * double(toa14) - 1.5625 * double(ftoa);
            tot[i] = int16_t(hitTot);
        }
        return true;
    };
    t3feed::WalkHooks hooks;
    hooks.progress = [this](double p) { emit sigProgress(p); };
    hooks.abort = &mAbort;
    const t3feed::WalkResult r = t3feed::walkPixels(in.file, uint64_t(in.size), in.header, add, hooks);
    if (r == t3feed::WalkResult::ReadFailed)
        return fail(kCannotOpenInput, input);
    // The last frame is usually shorter than frameTime and is saved only when the walk ran to its
    // end; after an abort it is dropped.
    if (r == t3feed::WalkResult::Done)
        saveFrame();
    // saveFailed is tested as well because it is also set by the final save, after the walk has
    // given its result.
    if (saveFailed || r == t3feed::WalkResult::WriteFailed)
        return fail(kCannotWriteOutput, output);
    return finish();
}

} // namespace PluginT3feed
