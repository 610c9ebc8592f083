// Raw Timepix3 files come from every readout and from users' disks: any bytes must be read
// without reading past the buffers, with a clean code for a bad header, and a body must give
// the same events however it is cut into pieces. The input is taken as a whole file through
// the reader, and its bytes as a body of each of the four layouts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tpx3packet.h"
#include "zverrors.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool sameEvent(const zv::_RawTpx3Pixel& a, const zv::_RawTpx3Pixel& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void checkEvents(const std::vector<zv::_RawTpx3Pixel>& events, tpx3::T3rLayout layout)
{
    const uint64_t indexLimit = layout == tpx3::T3rLayout::Quad ? 4 * 65536 : 65536;
    for (const zv::_RawTpx3Pixel& e : events) {
        check(e.index < indexLimit);
        check(e.ftoa <= 30);
        check(e.tot <= 1023);
    }
}

// The whole body at once, then the same body in two pieces cut at split.
void bodyInPieces(const tpx3::T3rHeader& header, const uint8_t* data, size_t size, size_t split)
{
    std::vector<zv::_RawTpx3Pixel> whole(size / 6 + 1);
    tpx3::T3rDecoder a(header);
    size_t used = 0;
    whole.resize(a.decode(data, size, whole.data(), whole.size(), &used));
    check(used <= size);
    checkEvents(whole, header.layout);

    tpx3::T3rDecoder b(header);
    std::vector<zv::_RawTpx3Pixel> pieces(size / 6 + 1);
    size_t n = b.decode(data, split, pieces.data(), pieces.size(), &used);
    check(used <= split);
    std::vector<uint8_t> rest(data + used, data + size);
    size_t used2 = 0;
    n += b.decode(rest.data(), rest.size(), pieces.data() + n, pieces.size() - n, &used2);
    check(n == whole.size());
    for (size_t i = 0; i < n; ++i)
        check(sameEvent(whole[i], pieces[i]));
}

void asFile(const uint8_t* data, size_t size)
{
    // fmemopen refuses an empty buffer; the reader must see a file shorter than its header.
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);
    FILE* stream = fmemopen(copy.data(), size ? size : 1, "rb");
    if (!stream)
        return;
    tpx3::T3rReader reader;
    const int rc = reader.open(stream, "fuzz.t3r");
    if (size < tpx3::kT3rHeaderSize) {
        check(rc != 0);
        return;
    }
    check(rc == 0 || rc == ZV_ERR_FILE_FORMAT);
    if (rc)
        return;

    std::vector<zv::_RawTpx3Pixel> events;
    zv::_RawTpx3Pixel batch[7];
    for (size_t rounds = 0; !reader.atEnd(); ++rounds) {
        const int64_t n = reader.read(batch, 7);
        check(n >= 0 && n <= 7);
        events.insert(events.end(), batch, batch + n);
        check(rounds <= size);  // every round moves on
    }
    checkEvents(events, reader.header().layout);

    // The reader gives what one decoding of the whole body gives.
    tpx3::T3rDecoder decoder(reader.header());
    const size_t body = size - tpx3::kT3rHeaderSize;
    std::vector<zv::_RawTpx3Pixel> direct(body / 6 + 1);
    size_t used = 0;
    direct.resize(decoder.decode(data + tpx3::kT3rHeaderSize, body, direct.data(), direct.size(), &used));
    check(direct.size() == events.size());
    for (size_t i = 0; i < events.size(); ++i)
        check(sameEvent(direct[i], events[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    asFile(data, size);
    if (size == 0)
        return 0;
    const size_t split = data[0] % (size + 1);
    const tpx3::T3rLayout layouts[] = {tpx3::T3rLayout::Usb3, tpx3::T3rLayout::Quad, tpx3::T3rLayout::Kavl,
                                       tpx3::T3rLayout::Tamt};
    for (tpx3::T3rLayout layout : layouts) {
        uint8_t bytes[tpx3::kT3rHeaderSize];
        tpx3::makeT3rHeader(layout, uint8_t(size % 5), size > 1 ? data[1] : 0x0F, bytes);
        tpx3::T3rHeader header;
        check(tpx3::parseT3rHeader(bytes, sizeof bytes, &header, nullptr) == 0);
        bodyInPieces(header, data, size, split);
    }
    return 0;
}
