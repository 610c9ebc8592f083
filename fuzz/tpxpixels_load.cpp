// Pixel logs are text from disk with an optional index of frame offsets: loading a frame must
// refuse what it cannot read with a code, keep every record inside the frame, and cost memory
// by what the log holds rather than by the size its header claims.
//
// Input: byte 0 bit 0 set when an index file is written, byte 1 the frame to load, bytes 2-3
// the index length n (little-endian), then n index bytes, then the log's text.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/tpxpixels.h"
#include "datamgr.h"
#include "zverrors.h"

namespace {

// Never destroyed: the clean-up at exit still needs it after static objects are gone.
const std::string& scratchDir()
{
    static const std::string* dir = [] {
        char name[] = "/tmp/zv_fuzz_tpxpixels.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchDir(), ec);
        });
        return new std::string(name);
    }();
    return *dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || (size && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

// A header may claim frames of gigabytes that the data manager would really allocate; the
// parser is what is fuzzed here, so such frames are refused as if memory had run out.
struct CappedMgr : zv::DataMgr {
    zv::IMpxFrame* createFrame(uint32_t width, uint32_t height, uint8_t type) override
    {
        if (uint64_t(width) * height > (uint64_t(1) << 22))
            return nullptr;
        return DataMgr::createFrame(width, height, type);
    }
};

struct QuietCore : zv::IZarvo {
    int logMsg(const char*, uint32_t, const char*, ...) override { return 0; }
    zv::IDataMgr* dataMgr() override { return mgr; }
    zv::IDataMgr* mgr = nullptr;

    int zarvoAPIVersion() override { return 0; }
    const char* zarvoVersion() const override { return nullptr; }
    int reservedSlot1() override { return 0; }
    uint32_t deviceCount() override { return 0; }
    int refreshDevices() override { return 0; }
    zv::IDev* device(uint32_t) override { return nullptr; }
    void deviceList(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListByType(zv::IPtrList<zv::IDev*>*, int) override {}
    void deviceListMpx2(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListMpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx2(zv::IPtrList<zv::IDev*>*) override {}
    void pluginList(zv::IPtrList<zv::IPlugin*>*) override {}
    zv::IPlugin* plugin(const char*) override { return nullptr; }
    zv::IParamMgr* createParamMgr() override { return nullptr; }
    zv::ISettings* createSettings(const char*, int) override { return nullptr; }
    zv::ISettings* createPluginSettings(const char*, zv::IDev*, int) override { return nullptr; }
    zv::ISettings* zarvoSettings() const override { return nullptr; }
    zv::IMenuItem* zarvoMenu() const override { return nullptr; }
    zv::IDataFilterMgr* filterMgr() override { return nullptr; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return 0;
    }
    int removeMenuItem(uint32_t) override { return 0; }
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return 0; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return 0; }
    zv::IGUI* gui() const override { return nullptr; }
    const char* configsDir() override { return nullptr; }
    const char* logsDir() override { return nullptr; }
    const char* appDir() override { return nullptr; }
    const char* appDataDir() override { return nullptr; }
    const char* factoryDataDir() override { return nullptr; }
    int reservedSlot2() override { return 0; }
    int reservedSlot3() override { return 0; }
    int reservedSlot4() override { return 0; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CappedMgr* mgr = new CappedMgr();
    static QuietCore* core = [] {
        QuietCore* made = new QuietCore();
        made->mgr = mgr;
        return made;
    }();
    if (size < 4)
        return 0;
    const bool withIndex = data[0] & 1;
    const uint32_t index = data[1];
    const size_t indexSize = std::min<size_t>(size_t(data[2]) | size_t(data[3]) << 8, size - 4);
    const std::string path = scratchDir() + "/in.plog";
    writeFile(path, data + 4 + indexSize, size - 4 - indexSize);
    std::filesystem::remove(path + ".idx");
    if (withIndex)
        writeFile(path + ".idx", data + 4, indexSize);

    TpxPixels list(0, core);
    const int count = list.getCountInFile(path.c_str());
    if (withIndex && count != int(indexSize / 8))
        std::abort();
    const int rc = list.load(path.c_str(), index);
    if (rc != 0) {
        if (rc != ZV_ERR_OPEN_FILE && rc != ZV_ERR_READ_FILE && rc != ZV_ERR_FILE_FORMAT && rc != ZV_ERR_NO_MEMORY)
            std::abort();
        if (list.frame(0) != nullptr)
            std::abort();
        return 0;
    }
    // Records cost four bytes each, and a record line takes at least three bytes of the log.
    if (list.frameCount() != 1 || list.pixelsSize() > 4 * (size / 3 + 1))
        std::abort();
    if (zv::IMpxFrame* frame = list.asIMpxFrame(0))
        frame->destroy();
    if (list.frame(1) != nullptr || mgr->getDataCount() != 0)
        std::abort();
    return 0;
}
