#include "t3rwalk.h"

#include <cstring>
#include <memory>
#include <vector>

#include "tpx3pixelfile.h"

namespace t3feed {

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
// Events per batch: progress and the abort flag are looked at after each batch, so a batch
// stays well below a per cent of a large file and is handed to the stream in one write.
constexpr size_t kBatchEvents = 4096;

bool writeAll(FILE* out, const void* bytes, size_t size)
{
    return size == 0 || std::fwrite(bytes, 1, size, out) == size;
}

} // namespace

int headerLayout(const uint8_t* header, size_t size)
{
    if (!header || size < kHeaderSize || header[0] != 0xDA || header[2] != 0x01)
        return 0;
    if (header[1] != 1 && header[1] != 2)
        return 0;
    // The decoding tables know five column-shift settings; any other would index beyond them.
    if (header[7] >= tpx3::kColShiftTableCount)
        return 0;
    return header[1];
}

tpx3::T3rHeader decodingHeader(const uint8_t* header)
{
    tpx3::T3rHeader h;
    h.version = header[1];
    std::memcpy(h.tag, header + 3, 4);
    h.tag[4] = 0;
    h.colShiftIndex = header[7];
    h.layout = tpx3::T3rLayout::Usb3;
    if (header[1] == 2) {
        // A full parse knows the tags of the readouts; any tag it does not map to a 9-byte
        // or a four-chip body stays a 6-byte-packet file.
        tpx3::T3rHeader parsed;
        if (tpx3::parseT3rHeader(header, kHeaderSize, &parsed, nullptr) == 0 &&
            (parsed.layout == tpx3::T3rLayout::Tamt || parsed.layout == tpx3::T3rLayout::Quad))
            h = parsed;
        else
            h.layout = tpx3::T3rLayout::Kavl;
    }
    return h;
}

void ProgressSteps::reached(uint64_t offset)
{
    if (size == 0)
        return;
    const uint64_t p = offset * 100 / size;
    if (p > last) {
        last = p;
        if (hooks.progress)
            hooks.progress(double(p));
    }
}

WalkResult walkPixels(FILE* in, uint64_t inputSize, const uint8_t* header, const BatchFunc& batch,
                      const WalkHooks& hooks)
{
    tpx3::T3rDecoder decoder(decodingHeader(header));
    ProgressSteps progress(inputSize, hooks);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
    std::vector<zv::_RawTpx3Pixel> events(kBatchEvents);
    size_t fill = 0;
    size_t pos = 0;
    uint64_t offset = kHeaderSize;  // file offset of buf[pos]
    bool streamDone = false;
    for (;;) {
        size_t used = 0;
        const size_t n = decoder.decode(buf.get() + pos, fill - pos, events.data(), events.size(), &used);
        pos += used;
        offset += used;
        if (n) {
            if (!batch(events.data(), n))
                return WalkResult::WriteFailed;
            progress.reached(offset);
            if (progress.aborted())
                return WalkResult::Aborted;
        }
        if (n == events.size())
            continue;
        // The decoder needs bytes beyond the buffer.
        if (streamDone)
            return WalkResult::Done;
        const size_t rest = fill - pos;
        if (rest && pos)
            std::memmove(buf.get(), buf.get() + pos, rest);
        pos = 0;
        fill = rest;
        const size_t got = std::fread(buf.get() + fill, 1, kReadBuffer - fill, in);
        fill += got;
        if (got == 0) {
            if (std::ferror(in))
                return WalkResult::ReadFailed;
            streamDone = true;
        }
    }
}

WalkResult convertPixels(FILE* in, uint64_t inputSize, const uint8_t* header, FILE* out, bool text,
                         unsigned& index, const WalkHooks& hooks)
{
    std::vector<uint8_t> block(kBatchEvents * (text ? tpx3::kT3paRowMax : tpx3::kT3pRecordSize));
    auto write = [&](const zv::_RawTpx3Pixel* events, size_t count) {
        size_t bytes = 0;
        if (text) {
            char* p = reinterpret_cast<char*>(block.data());
            for (size_t i = 0; i < count; ++i)
                bytes += tpx3::formatT3paRow(p + bytes, index + i, events[i]);
        } else {
            for (size_t i = 0; i < count; ++i, bytes += tpx3::kT3pRecordSize)
                tpx3::packT3pRecord(block.data() + bytes, events[i]);
        }
        if (!writeAll(out, block.data(), bytes))
            return false;
        index += unsigned(count);
        return true;
    };
    return walkPixels(in, inputSize, header, write, hooks);
}

WalkResult filterRaw(FILE* in, uint64_t inputSize, const uint8_t* header, FILE* out, const WalkHooks& hooks)
{
    if (!writeAll(out, header, kHeaderSize))
        return WalkResult::WriteFailed;
    ProgressSteps progress(inputSize, hooks);
    uint8_t block[kFilterBlock];
    uint64_t offset = kHeaderSize;
    for (;;) {
        // Whole blocks keep the words at file offsets 16 + 4k also when a stream reads short.
        size_t got = 0;
        while (got < sizeof block) {
            const size_t r = std::fread(block + got, 1, sizeof block - got, in);
            if (r == 0)
                break;
            got += r;
        }
        if (got == 0)
            return std::ferror(in) ? WalkResult::ReadFailed : WalkResult::Done;
        offset += got;
        if (!writeAll(out, block, tpx3::removeFillerWords(block, got)))
            return WalkResult::WriteFailed;
        progress.reached(offset);
        if (progress.aborted())
            return WalkResult::Aborted;
    }
}

} // namespace t3feed
