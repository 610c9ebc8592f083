// The bus, the chips and libftdi's functions over them. The simulator is the libftdi of the
// process it is linked into, so it keeps its state in the context's own fields: usb_dev
// holds the open chip's handle and error_str the text of the last failure.
#include "ftdisim.h"

#include <ftdi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ftdisim {

using Clock = std::chrono::steady_clock;

// Plays libftdi for the test process: the ftdi_ functions at the end act on simulated chips kept
// in a global list. A write passes from ftdi_write_data to the chip's handler, whose replies queue
// here with the time they become readable, and ftdi_read_data drains that queue in order. Faults
// set by a test bend both paths. The mutex here guards one chip's state, while gBusMutex guards
// the list and the bus faults. Handlers are called with the chip's mutex released, because their
// replies lock it again.
struct Chip::Impl {
    mutable std::mutex mutex;
    std::condition_variable arrived;
    // The data is shared and not changed once queued; offset counts the bytes the host has already
    // read, so one reply can serve several reads.
    struct Reply {
        std::shared_ptr<const std::vector<uint8_t>> data;
        size_t offset;
        Clock::time_point readyAt;
    };
    // Delivery follows queue order, not readyAt: a reply that is due still waits behind an earlier
    // one that is not.
    std::deque<Reply> replies;
    std::shared_ptr<Handler> handler;
    std::vector<uint8_t> written;
    bool recordWrites = true;
    Faults faults;
    ChipSettings settings;
    // Both counters restart with every applyFaults, so writeErrorAfter and readErrorAfter count
    // from the moment the faults take effect.
    int goodWrites = 0;
    int readsDone = 0;
    Clock::time_point chatterEnd{};
    Clock::time_point stallEnd{};
    // The armed faults wait here until a write contains the trigger bytes; an empty trigger arms
    // nothing.
    std::vector<uint8_t> trigger;
    Faults armed;
    int armedSkip = 0;
    bool fired = false;
    // The fixed start value makes the garbage bytes the same in every run.
    uint32_t garbageSeed = 0x2545F491u;

    // Under the mutex.
    void applyFaults(const Faults& f)
    {
        faults = f;
        // A re-enumeration happens once, so its flag is cleared in the stored copy. The new epoch
        // kills the host's handle, but unlike after unplug the chip stays on the bus and can be
        // opened again at once.
        if (f.reenumerate) {
            faults.reenumerate = false;
            ++epoch;
            open = false;
            replies.clear();
        }
        const auto now = Clock::now();
        // Durations turn into end times here, so chatter and stall run from this moment and not
        // from the host's next read.
        chatterEnd = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double, std::milli>(f.chatterMs));
        stallEnd = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(f.stallMs));
        goodWrites = 0;
        readsDone = 0;
        // Wakes a waiting reader, which must look again at the stall, the epoch and the queue.
        arrived.notify_all();
    }
    // Two kinds of stall: the flag holds until the faults are replaced, the end time runs out by
    // itself.
    bool stalledAt(Clock::time_point now) const { return faults.stalled || now < stallEnd; }
    bool open = false;
    bool unplugged = false;
    // Counts the unplugs: a handle opened before the last one belongs to a device that left
    // the bus, and stays dead when the chip comes back (a new enumeration).
    int epoch = 0;

    // Bytes readable now, and the moment the next one becomes readable.
    size_t readyBytes(Clock::time_point now, Clock::time_point* next) const
    {
        size_t n = 0;
        for (const Reply& r : replies) {
            if (r.readyAt > now) {
                *next = r.readyAt;
                // Replies behind this one are not counted even if due, which keeps the byte order.
                // next is written only here, so the caller must preset it.
                break;
            }
            n += r.data->size() - r.offset;
        }
        return n;
    }
};

namespace {

// What usb_dev really points to. It keeps the chip alive while open, and its epoch, copied at
// opening, shows whether the chip has left the bus since.
struct Handle {
    std::shared_ptr<Chip> chip;
    int epoch = 0;
};
// What the dev field of a device list node really points to; it keeps the chip alive until the
// list is freed, even if it is unplugged meanwhile.
struct DevRef {
    std::shared_ptr<Chip> chip;
};

std::mutex gBusMutex;
std::vector<std::shared_ptr<Chip>> gChips;
BusFaults gBusFaults;

// Returns the code it is given, so callers can report and return in one statement. The text is
// stored by pointer and not copied, so it must outlive the context; callers pass string literals.
int fail(ftdi_context* ftdi, int code, const char* text)
{
    if (ftdi)
        ftdi->error_str = const_cast<char*>(text);
    return code;
}

Handle* handleOf(ftdi_context* ftdi)
{
    return ftdi ? reinterpret_cast<Handle*>(ftdi->usb_dev) : nullptr;
}

void releaseHandle(ftdi_context* ftdi)
{
    Handle* handle = handleOf(ftdi);
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(handle->chip->impl()->mutex);
        // A handle from before an unplug must not mark the chip closed, as someone may have opened
        // it again since.
        if (handle->epoch == handle->chip->impl()->epoch)
            handle->chip->impl()->open = false;
    }
    // The lock's block has ended by now: the handle may hold the last reference to the chip, and
    // the mutex would be destroyed while locked.
    delete handle;
    ftdi->usb_dev = nullptr;
}

// Bytes from the bus land in memory the way a USB controller's DMA puts them there: large
// blocks bypass the cache (streaming stores), small ones are copied plainly.
void busCopy(uint8_t* to, const uint8_t* from, size_t n)
{
#ifdef __SSE2__
    if (n >= 16384) {
        // Streaming stores need a 16-byte aligned target, so up to 15 bytes are copied plainly
        // first: an address ending in 5 needs 11, an aligned one 0. The source may be unaligned,
        // hence the loadu reads.
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
        memcpy(to, from, head);
        size_t i = head;
        for (; i + 64 <= n; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
        }
        // The up to 63 bytes that do not fill a 64-byte round.
        memcpy(to + i, from + i, n - i);
        // Streaming stores are weakly ordered; the fence makes them visible before any store that
        // follows.
        _mm_sfence();
        return;
    }
#endif
    memcpy(to, from, n);
}

void copyString(char* to, int size, const std::string& from)
{
    if (!to || size <= 0)
        return;
    // Cuts the text to leave room for the terminating zero: with size 5, ABCDEFG becomes ABCD.
    const size_t n = std::min(from.size(), size_t(size - 1));
    memcpy(to, from.data(), n);
    to[n] = 0;
}

} // namespace

Chip::Chip(uint16_t vid, uint16_t pid, std::string description, std::string serial, std::string manufacturer)
    : mVid(vid), mPid(pid), mDescription(std::move(description)), mSerial(std::move(serial)),
      mManufacturer(std::move(manufacturer)), mImpl(new Impl)
{
}

Chip::~Chip() = default;

void Chip::setHandler(std::shared_ptr<Handler> handler)
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->handler = std::move(handler);
}

std::shared_ptr<Handler> Chip::handler() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->handler;
}

// Queues a reply after the pending faults have been worked into it, each use counting its fault
// down. Empty data is ignored and uses up no fault. The order of the steps matters, since a
// dropped reply consumes none of the later faults.
void Chip::replyShared(std::shared_ptr<const std::vector<uint8_t>> data, double delayMs)
{
    if (!data || data->empty())
        return;
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    Faults& f = mImpl->faults;
    if (f.dropReplies > 0) {
        --f.dropReplies;
        return;
    }
    // Keeps the first half, so 9 bytes become 4. A 1-byte reply would become empty; it passes
    // whole and the fault waits for a longer one.
    if (f.shortReplies > 0 && data->size() > 1) {
        --f.shortReplies;
        data = std::make_shared<std::vector<uint8_t>>(data->begin(), data->begin() + long(data->size() / 2));
    }
    // Works on a copy, because the caller may still hold the shared data. The offset is checked
    // after shortening: if it lies beyond this reply, the fault stays for a later one.
    if (f.corruptOffset >= 0 && size_t(f.corruptOffset) < data->size()) {
        auto copy = std::make_shared<std::vector<uint8_t>>(*data);
        (*copy)[size_t(f.corruptOffset)] ^= f.corruptMask;
        data = copy;
        f.corruptOffset = -1;
    }
    const auto delay = std::chrono::duration<double, std::milli>(delayMs + f.replyDelayMs);
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    if (f.garbageBytes > 0) {
        auto noise = std::make_shared<std::vector<uint8_t>>(size_t(f.garbageBytes));
        for (uint8_t& b : *noise) {
            // A linear congruential step with unsigned wraparound; the byte comes from bits 16 to
            // 23, as the low bits of such a generator repeat quickly.
            mImpl->garbageSeed = mImpl->garbageSeed * 1103515245u + 12345u;
            b = uint8_t(mImpl->garbageSeed >> 16);
        }
        f.garbageBytes = 0;
        // Garbage goes in ahead of the reply with the same ready time, so the host reads it first.
        // A foreign reply follows it, then the real one.
        mImpl->replies.push_back({noise, 0, at});
    }
    if (f.foreignReplies > 0 && !f.foreign.empty()) {
        --f.foreignReplies;
        mImpl->replies.push_back({std::make_shared<const std::vector<uint8_t>>(f.foreign), 0, at});
    }
    mImpl->replies.push_back({data, 0, at});
    // The second entry shares the data but has its own offset, so the host reads the full reply
    // twice.
    if (f.duplicateReplies > 0) {
        --f.duplicateReplies;
        mImpl->replies.push_back({data, 0, at});
    }
    mImpl->arrived.notify_all();
}

// Copies the bytes, so the caller's buffer may go as soon as this returns.
void Chip::reply(const void* data, size_t size, double delayMs)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    replyShared(std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size), delayMs);
}

// Counts all unread bytes, including those of replies that are not due yet.
size_t Chip::pending() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    size_t n = 0;
    for (const auto& r : mImpl->replies)
        n += r.data->size() - r.offset;
    return n;
}

void Chip::clearReplies()
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->replies.clear();
}

std::vector<uint8_t> Chip::written() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->written;
}

void Chip::clearWritten()
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->written.clear();
}

void Chip::setRecordWrites(bool record)
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->recordWrites = record;
}

// The counters in the result are what is left, since the read, write and reply paths count them
// down in place.
Faults Chip::faults() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->faults;
}

// Replaces all faults and restarts their counters. Queued replies stay unless the new faults ask
// for a re-enumeration.
void Chip::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->applyFaults(faults);
}

// The faults take effect in the first matching write after skip others: with skip 2 the third
// match fires. They fire once; arming again resets faultsFired.
void Chip::armFaults(std::vector<uint8_t> trigger, const Faults& faults, int skip)
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->trigger = std::move(trigger);
    mImpl->armed = faults;
    mImpl->armedSkip = skip;
    mImpl->fired = false;
}

bool Chip::faultsFired() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->fired;
}

ChipSettings Chip::settings() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->settings;
}

bool Chip::isOpen() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->open;
}

bool Chip::unplugged() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->unplugged;
}

// Plugging in a chip that is already listed adds no second entry. The epoch is left alone, so
// handles from before an unplug stay dead.
void plug(std::shared_ptr<Chip> chip)
{
    {
        std::lock_guard<std::mutex> lock(chip->impl()->mutex);
        chip->impl()->unplugged = false;
    }
    std::lock_guard<std::mutex> lock(gBusMutex);
    if (std::find(gChips.begin(), gChips.end(), chip) == gChips.end())
        gChips.push_back(std::move(chip));
}

void unplug(const std::shared_ptr<Chip>& chip)
{
    {
        std::lock_guard<std::mutex> lock(chip->impl()->mutex);
        chip->impl()->unplugged = true;
        // The host's handle dies with the enumeration; the chip can be opened anew when back.
        ++chip->impl()->epoch;
        chip->impl()->open = false;
        chip->impl()->replies.clear();
        // A read blocked in its wait wakes up now and fails, instead of sitting out the latency
        // timer.
        chip->impl()->arrived.notify_all();
    }
    std::lock_guard<std::mutex> lock(gBusMutex);
    gChips.erase(std::remove(gChips.begin(), gChips.end(), chip), gChips.end());
}

void reset()
{
    // Goes through the copy that chips() returns, because unplug locks the bus mutex and removes
    // entries from the list.
    for (const auto& chip : chips())
        unplug(chip);
    std::lock_guard<std::mutex> lock(gBusMutex);
    gBusFaults = BusFaults();
}

std::vector<std::shared_ptr<Chip>> chips()
{
    std::lock_guard<std::mutex> lock(gBusMutex);
    return gChips;
}

void setBusFaults(const BusFaults& faults)
{
    std::lock_guard<std::mutex> lock(gBusMutex);
    gBusFaults = faults;
}

} // namespace ftdisim

using ftdisim::Chip;
using ftdisim::Clock;
using ftdisim::DevRef;
using ftdisim::Handle;

namespace {

// The open chip of a context, or null with libftdi's "USB device unavailable".
Chip* openChip(ftdi_context* ftdi)
{
    Handle* handle = ftdisim::handleOf(ftdi);
    if (!handle) {
        ftdisim::fail(ftdi, -666, "USB device unavailable");
        return nullptr;
    }
    // The bare pointer is valid only while the context keeps its handle.
    return handle->chip.get();
}

// Under the chip's lock: the chip is off the bus, or the handle is of an enumeration before
// the chip's last unplug (it stays dead when the chip comes back).
bool gone(ftdi_context* ftdi, const Chip::Impl& impl)
{
    const Handle* handle = ftdisim::handleOf(ftdi);
    return impl.unplugged || !handle || handle->epoch != impl.epoch;
}

// A setting call on the open chip: records it under the chip's lock. 0, -666 when not open,
// -1 when the chip is unplugged (its control transfer fails).
template <class F>
int control(ftdi_context* ftdi, const char* failText, F&& apply)
{
    Chip* chip = openChip(ftdi);
    if (!chip)
        return -666;
    // apply runs under the lock and only after the bus check, so a failed call leaves the settings
    // unchanged. It must not call Chip methods that lock the same mutex.
    std::lock_guard<std::mutex> lock(chip->impl()->mutex);
    if (gone(ftdi, *chip->impl()))
        return ftdisim::fail(ftdi, -1, failText);
    apply(chip->impl()->settings);
    return 0;
}

} // namespace

extern "C" {

int ftdi_init(struct ftdi_context* ftdi)
{
    if (!ftdi)
        return -3;
    // Clears usb_dev and error_str, which the simulator reads as not open and no error.
    memset(ftdi, 0, sizeof *ftdi);
    ftdi->usb_read_timeout = 5000;
    ftdi->usb_write_timeout = 5000;
    ftdi->readbuffer_chunksize = 4096;
    ftdi->writebuffer_chunksize = 4096;
    // Copied out so that the bus mutex is not held while the error is reported.
    int initError;
    {
        std::lock_guard<std::mutex> lock(ftdisim::gBusMutex);
        initError = ftdisim::gBusFaults.initError;
    }
    if (initError)
        return ftdisim::fail(ftdi, initError, "libusb_init() failed");
    return 0;
}

struct ftdi_context* ftdi_new(void)
{
    auto* ftdi = static_cast<ftdi_context*>(calloc(1, sizeof(ftdi_context)));
    // Plain free is enough here, as a context that failed to initialise has no handle.
    if (ftdi && ftdi_init(ftdi) != 0) {
        free(ftdi);
        return nullptr;
    }
    return ftdi;
}

void ftdi_deinit(struct ftdi_context* ftdi)
{
    if (ftdi)
        ftdisim::releaseHandle(ftdi);
}

// A null context is fine: ftdi_deinit checks for it and free ignores it.
void ftdi_free(struct ftdi_context* ftdi)
{
    ftdi_deinit(ftdi);
    free(ftdi);
}

// Builds the list in plug order and returns its length. The result must go back through
// ftdi_list_free, which knows that dev is a DevRef.
int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor, int product)
{
    if (!devlist)
        return ftdisim::fail(ftdi, -5, "out of memory");
    *devlist = nullptr;
    std::lock_guard<std::mutex> lock(ftdisim::gBusMutex);
    // Vendor in the upper half, product in the lower: 0x0403 and 0x6010 give 0x04036010. A
    // findAllVidPid of 0 makes the error hit every search.
    const uint32_t vidPid = uint32_t(vendor & 0xFFFF) << 16 | uint32_t(product & 0xFFFF);
    const auto& bus = ftdisim::gBusFaults;
    if (bus.findAllError && (bus.findAllVidPid == 0 || bus.findAllVidPid == vidPid))
        return ftdisim::fail(ftdi, bus.findAllError, "libusb_get_device_list() failed");
    // tail points at the link to fill next, first the caller's pointer and then each node's next,
    // so the first node needs no special case.
    ftdi_device_list** tail = devlist;
    int count = 0;
    for (const auto& chip : ftdisim::gChips) {
        if (chip->vid() != vendor || chip->pid() != product)
            continue;
        auto* node = static_cast<ftdi_device_list*>(calloc(1, sizeof(ftdi_device_list)));
        node->dev = reinterpret_cast<libusb_device*>(new DevRef{chip});
        *tail = node;
        tail = &node->next;
        ++count;
    }
    return count;
}

void ftdi_list_free(struct ftdi_device_list** devlist)
{
    if (!devlist)
        return;
    ftdi_device_list* node = *devlist;
    while (node) {
        // Read before the node is freed.
        ftdi_device_list* next = node->next;
        delete reinterpret_cast<DevRef*>(node->dev);
        free(node);
        node = next;
    }
    *devlist = nullptr;
}

// Only the local copy of the pointer is cleared; the caller's still holds the old address.
void ftdi_list_free2(struct ftdi_device_list* devlist)
{
    ftdi_list_free(&devlist);
}

int ftdi_usb_get_strings(struct ftdi_context* ftdi, struct libusb_device* dev, char* manufacturer, int mnf_len,
                         char* description, int desc_len, char* serial, int serial_len)
{
    if (!ftdi || !dev)
        return ftdisim::fail(ftdi, -1, "wrong arguments");
    const Chip& chip = *reinterpret_cast<DevRef*>(dev)->chip;
    // faults() returns a copy and takes the lock only for that moment.
    if (int error = chip.faults().stringsError)
        return ftdisim::fail(ftdi, error, "libusb_get_device_descriptor() failed");
    ftdisim::copyString(manufacturer, mnf_len, chip.manufacturer());
    ftdisim::copyString(description, desc_len, chip.description());
    ftdisim::copyString(serial, serial_len, chip.serial());
    return 0;
}

// Null description or serial matches any chip, and the first match in plug order is taken. A
// handle the context still holds is released first, even if the search then fails.
int ftdi_usb_open_desc(struct ftdi_context* ftdi, int vendor, int product, const char* description,
                       const char* serial)
{
    if (!ftdi)
        return -11;
    if (ftdisim::handleOf(ftdi))
        ftdisim::releaseHandle(ftdi);
    std::shared_ptr<Chip> found;
    // Runs over a copy of the list, so the bus mutex is free again before the chip's is taken.
    for (const auto& chip : ftdisim::chips()) {
        if (chip->vid() != vendor || chip->pid() != product)
            continue;
        if (description && chip->description() != description)
            continue;
        if (serial && chip->serial() != serial)
            continue;
        found = chip;
        break;
    }
    if (!found)
        return ftdisim::fail(ftdi, -3, "device not found");
    int epoch = 0;
    {
        std::lock_guard<std::mutex> lock(found->impl()->mutex);
        if (found->impl()->faults.openError)
            return ftdisim::fail(ftdi, found->impl()->faults.openError, "unable to open device");
        // A chip has one open handle at a time, so a second context gets the claim error until the
        // first closes or the chip is re-enumerated.
        if (found->impl()->open)
            return ftdisim::fail(ftdi, -5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
        found->impl()->open = true;
        ++found->impl()->settings.opens;
        // Read under the same lock that marks the chip open; an unplug right after this still
        // makes the handle stale.
        epoch = found->impl()->epoch;
    }
    ftdi->usb_dev = reinterpret_cast<libusb_device_handle*>(new Handle{found, epoch});
    return 0;
}

int ftdi_usb_close(struct ftdi_context* ftdi)
{
    if (!ftdi)
        return -3;
    Handle* handle = ftdisim::handleOf(ftdi);
    if (!handle)
        return 0;
    // Has to be read first, because releaseHandle deletes the handle. The handle is released even
    // when an error is returned.
    const int error = handle->chip->faults().closeError;
    ftdisim::releaseHandle(ftdi);
    return error ? ftdisim::fail(ftdi, error, "usb_release failed") : 0;
}

int ftdi_usb_reset(struct ftdi_context* ftdi)
{
    Chip* chip = openChip(ftdi);
    const int result = control(ftdi, "FTDI reset failed", [](ftdisim::ChipSettings& s) { ++s.resets; });
    // Only a successful reset drops the replies and tells the handler, so a failed one loses
    // nothing. The handler runs without the chip's lock and may therefore reply.
    if (result == 0) {
        chip->clearReplies();
        if (auto handler = chip->handler())
            handler->flushed(*chip);
    }
    return result;
}

// Same effect on replies and handler as a reset, but counted separately so that a test can tell
// them apart.
int ftdi_tcioflush(struct ftdi_context* ftdi)
{
    Chip* chip = openChip(ftdi);
    const int result = control(ftdi, "FTDI purge of RX buffer failed", [](ftdisim::ChipSettings& s) { ++s.flushes; });
    if (result == 0) {
        chip->clearReplies();
        if (auto handler = chip->handler())
            handler->flushed(*chip);
    }
    return result;
}

// Modes are appended, not overwritten, so a test can check their whole order.
int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode)
{
    return control(ftdi, "unable to configure bitbang mode. Perhaps not a BM/2232C type chip?",
                   [&](ftdisim::ChipSettings& s) { s.bitModes.emplace_back(bitmask, mode); });
}

int ftdi_setflowctrl(struct ftdi_context* ftdi, int flowctrl)
{
    return control(ftdi, "set flow control failed", [&](ftdisim::ChipSettings& s) { s.flowControl = flowctrl; });
}

int ftdi_read_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize)
{
    if (!ftdi)
        return -1;
    // The context keeps the size even without an open chip, but the chip's settings show it only
    // when it is set while open.
    ftdi->readbuffer_chunksize = chunksize;
    if (!ftdisim::handleOf(ftdi))
        return 0;
    return control(ftdi, "", [&](ftdisim::ChipSettings& s) { s.readChunk = chunksize; });
}

int ftdi_write_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize)
{
    if (!ftdi)
        return -1;
    ftdi->writebuffer_chunksize = chunksize;
    if (!ftdisim::handleOf(ftdi))
        return 0;
    return control(ftdi, "", [&](ftdisim::ChipSettings& s) { s.writeChunk = chunksize; });
}

int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency)
{
    // Only 0 can fail here, as an unsigned char ends at 255. The check comes before the one for an
    // open chip.
    if (latency < 1)
        return ftdisim::fail(ftdi, -1, "latency out of range. Only valid for 1-255");
    return control(ftdi, "unable to set latency timer", [&](ftdisim::ChipSettings& s) { s.latencyMs = latency; });
}

int ftdi_get_latency_timer(struct ftdi_context* ftdi, unsigned char* latency)
{
    Chip* chip = openChip(ftdi);
    if (!chip)
        return -666;
    std::lock_guard<std::mutex> lock(chip->impl()->mutex);
    if (gone(ftdi, *chip->impl()))
        return ftdisim::fail(ftdi, -1, "reading latency timer failed");
    if (int error = chip->impl()->faults.latencyError)
        return ftdisim::fail(ftdi, error, "reading latency timer failed");
    if (latency)
        *latency = static_cast<unsigned char>(chip->impl()->settings.latencyMs);
    return 0;
}

int ftdi_set_baudrate(struct ftdi_context* ftdi, int baudrate)
{
    if (baudrate <= 0)
        return ftdisim::fail(ftdi, -1, "Silly baudrate <= 0.");
    return control(ftdi, "Setting new baudrate failed", [&](ftdisim::ChipSettings& s) { s.baudRate = baudrate; });
}

int ftdi_set_line_property(struct ftdi_context* ftdi, enum ftdi_bits_type bits, enum ftdi_stopbits_type sbit,
                           enum ftdi_parity_type parity)
{
    return control(ftdi, "Setting new line property failed", [&](ftdisim::ChipSettings& s) {
        s.lineBits = bits;
        s.lineStopBits = sbit;
        s.lineParity = parity;
    });
}

// Three steps: decide under the chip's lock what the faults do to this write, release the lock,
// then pass the accepted bytes to the handler. The result is the reported count, which a fault can
// make differ from the accepted one.
int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size)
{
    Chip* chip = openChip(ftdi);
    if (!chip)
        return -666;
    if (size < 0 || (size > 0 && !buf))
        return ftdisim::fail(ftdi, -1, "usb bulk write failed");
    int accepted = size;
    int reported;
    std::shared_ptr<ftdisim::Handler> handler;
    {
        auto& impl = *chip->impl();
        std::lock_guard<std::mutex> lock(impl.mutex);
        // Counted before the checks below, so writes that fail on the bus or by a fault are
        // included.
        ++impl.settings.writes;
        if (gone(ftdi, impl))
            return ftdisim::fail(ftdi, -1, "usb bulk write failed");
        // The trigger is looked for within one write; bytes split over two calls do not match.
        if (!impl.trigger.empty() && !impl.fired && size_t(size) >= impl.trigger.size() &&
            std::search(buf, buf + size, impl.trigger.begin(), impl.trigger.end()) != buf + size) {
            if (impl.armedSkip > 0) {
                --impl.armedSkip;
            } else {
                impl.fired = true;
                // The faults are in force from here on, so they already apply to this write. With
                // writeErrorAfter 0 it fails itself; with 1 it passes and the next one fails.
                impl.applyFaults(impl.armed);
            }
        }
        ftdisim::Faults& f = impl.faults;
        // A positive count is used up one failure at a time, a negative one fails without end. A
        // failed write is neither recorded nor passed to the handler.
        if (f.writeErrorCount != 0 && impl.goodWrites >= f.writeErrorAfter) {
            if (f.writeErrorCount > 0)
                --f.writeErrorCount;
            return ftdisim::fail(ftdi, f.writeError ? f.writeError : -1, "usb bulk write failed");
        }
        // A negative limit means none. With a limit of 10, a 64-byte write is recorded and
        // delivered as its first 10 bytes.
        if (f.writeLimit >= 0)
            accepted = int(std::min<long>(accepted, f.writeLimit));
        ++impl.goodWrites;
        if (impl.recordWrites)
            impl.written.insert(impl.written.end(), buf, buf + accepted);
        reported = accepted + (accepted > 0 || f.writeOverReport ? f.writeOverReport : 0);
        // The copy keeps the handler alive during the call below, even if a test replaces it
        // meanwhile.
        handler = impl.handler;
    }
    // Must stay outside the lock: the handler usually answers through chip.reply, which takes the
    // same mutex.
    if (handler && accepted > 0)
        handler->received(*chip, buf, size_t(accepted));
    return reported;
}

// Waits at most the latency timer for data, then copies what is due, across reply borders if
// needed. 0 means nothing arrived in time and is not an error.
int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size)
{
    Chip* chip = openChip(ftdi);
    if (!chip)
        return -666;
    if (size < 0 || (size > 0 && !buf))
        return ftdisim::fail(ftdi, -1, "usb bulk read failed");
    auto& impl = *chip->impl();
    std::unique_lock<std::mutex> lock(impl.mutex);
    ++impl.settings.reads;
    if (gone(ftdi, impl))
        return ftdisim::fail(ftdi, -4, "usb bulk read failed");
    ftdisim::Faults& f = impl.faults;
    // Works like the write errors, but the count is of reads that got past this check, including
    // those that return 0 bytes.
    if (f.readErrorCount != 0 && impl.readsDone >= f.readErrorAfter) {
        if (f.readErrorCount > 0)
            --f.readErrorCount;
        return ftdisim::fail(ftdi, f.readError ? f.readError : -1, "usb bulk read failed");
    }
    ++impl.readsDone;
    // Like the chip: nothing ready means a wait of at most the latency timer.
    auto now = Clock::now();
    // At least 1 ms, so a latency setting of 0 still gives a short wait.
    const auto giveUp = now + std::chrono::milliseconds(std::max(1, impl.settings.latencyMs));
    Clock::time_point next = Clock::time_point::max();
    // The wait gives up the mutex, so replies, new faults or an unplug can come in between, and
    // every condition is tested again after each wake-up. This also absorbs spurious wake-ups.
    while (!gone(ftdi, impl) && (impl.stalledAt(now) || impl.readyBytes(now, &next) == 0) && now < giveUp) {
        // Sleeps until the next moment that can change the answer: the timeout for an open-ended
        // stall, the end of a timed one, or else the time the next reply is due. notify_all ends
        // the sleep earlier.
        impl.arrived.wait_until(lock, f.stalled             ? giveUp
                                      : impl.stalledAt(now) ? std::min(giveUp, impl.stallEnd)
                                                            : std::min(giveUp, next));
        now = Clock::now();
        // readyBytes sets next only if it finds a later reply; an old value would make the loop
        // wake too early.
        next = Clock::time_point::max();
    }
    // The chip may have left the bus during the wait; replies that were queued then are gone as
    // well.
    if (gone(ftdi, impl))
        return ftdisim::fail(ftdi, -4, "usb bulk read failed");
    if (impl.stalledAt(now))
        return 0;
    size_t want = size_t(size);
    if (f.readLimit >= 0)
        want = std::min(want, size_t(f.readLimit));
    // Chatter fills in only when no real reply is due, so it comes after the full latency wait.
    // Each read starts again at its first byte.
    if (!f.chatter.empty() && now < impl.chatterEnd && impl.readyBytes(now, &next) == 0) {
        const size_t n = std::min(want, f.chatter.size());
        memcpy(buf, f.chatter.data(), n);
        return int(n);
    }
    size_t copied = 0;
    // A reply that does not fit stays at the front with its offset moved on: reading 100 bytes of
    // a 150-byte reply leaves 50 for the next call.
    while (copied < want && !impl.replies.empty() && impl.replies.front().readyAt <= now) {
        auto& r = impl.replies.front();
        const size_t n = std::min(want - copied, r.data->size() - r.offset);
        ftdisim::busCopy(buf + copied, r.data->data() + r.offset, n);
        copied += n;
        r.offset += n;
        if (r.offset == r.data->size())
            impl.replies.pop_front();
    }
    // The count is falsified only when data was copied, so an empty read still returns 0.
    return int(copied) + (copied > 0 ? f.readOverReport : 0);
}

const char* ftdi_get_error_string(struct ftdi_context* ftdi)
{
    // Gives an empty text instead of null, so callers can print the result unchecked.
    return ftdi && ftdi->error_str ? ftdi->error_str : "";
}

} // extern "C"
