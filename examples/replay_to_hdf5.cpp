// Writes N frames of the built-in file-replay device into one new HDF5 file through the core's
// C++ interfaces: replay_to_hdf5 <file.h5> [N (10)] [<folder or first file to replay (the
// samples)>] [-i <zarvo.ini>]. Saving to an existing .h5 file appends to it, so the frames go to a
// new file beside the target, which then replaces it: a second run gives N frames again.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "zv/IDataMgr.h"
#include "zv/IDevFile.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/zvcapi.h"

static int fail(const std::string& part, const std::string& text)
{
    std::remove(part.c_str());
    zvcExit();
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int main(int argc, char** argv)
{
    std::vector<std::string> given;
    std::vector<char*> coreArgs{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "-i" && i + 1 < argc) {
            coreArgs.push_back(argv[i]);
            coreArgs.push_back(argv[++i]);
        } else {
            given.push_back(argv[i]);
        }
    }
    const std::string file = given.empty() ? "" : given[0];
    char* end = nullptr;
    const long frames = given.size() > 1 ? std::strtol(given[1].c_str(), &end, 10) : 10;
    if (given.empty() || given.size() > 3 || file.size() < 4 || file.compare(file.size() - 3, 3, ".h5") != 0 ||
        frames < 1 || (end && *end)) {
        std::fprintf(stderr, "usage: %s <file.h5> [frames] [folder or first file to replay] [-i zarvo.ini]\n", argv[0]);
        return 2;
    }
    if (zvcInitialize(static_cast<uint32_t>(coreArgs.size()), coreArgs.data()) != 0) {
        char text[256];
        zvcGetLastError(text, sizeof text);
        std::fprintf(stderr, "Cannot start the core: %s\n", text);
        return 1;
    }
    zv::IZarvo* core = zvcGetIZarvo();
    const size_t slash = file.rfind('/');
    const std::string part = file.substr(0, slash + 1) + "." + std::to_string(getpid()) + "." + file.substr(slash + 1);

    zv::PtrList<zv::IDev*> devices;
    core->deviceListByType(&devices, ZV_DEVTYPE_DATADEV);
    auto* replay = devices.size() ? dynamic_cast<zv::IDevFile*>(devices.get(0)) : nullptr;
    if (!replay)
        return fail(part, "No file-replay device: set FileDevice = true in section Settings of zarvo.ini");
    if (!core->dataMgr()->fileTypeFromFileName(part.c_str()))
        return fail(part, "No HDF5 file type: add Plugins = libassaykit.so to section Plugins of zarvo.ini");
    // Unlike a C program, this one chooses what is replayed.
    const std::string source = given.size() > 2 ? given[2] : std::string(core->appDir()) + "/samples";
    if (replay->setData(source.c_str()) != 0)
        return fail(part, "Nothing to replay in " + source + ": " + replay->lastError());
    uint32_t width = 0, height = 0;
    for (long i = 0; i < frames; ++i) {
        int rc = replay->prepareNextData();
        if (rc == -1032) // past the last frame: from the first again
            rc = replay->prepareNextData();
        zv::IMpxFrame* frame = rc == 0 ? replay->lastAcqFrameRefInc() : nullptr;
        if (!frame)
            return fail(part, "No frame " + std::to_string(i) + ": error " + std::to_string(rc));
        width = frame->width();
        height = frame->height();
        rc = core->dataMgr()->saveData(frame, part.c_str(), 0);
        frame->decRefCount();
        if (rc != 0)
            return fail(part, "Cannot save frame " + std::to_string(i) + " to " + file + ": error " + std::to_string(rc));
    }
    if (std::rename(part.c_str(), file.c_str()) != 0)
        return fail(part, "Cannot write " + file);
    std::printf("wrote %ld frames of %u x %u to %s\n", frames, width, height, file.c_str());
    return zvcExit();
}
