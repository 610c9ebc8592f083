// ".bpc" and ".txt" pixel configurations come from users, other programs and old
// installations: the loaders must refuse what does not fit with a code and leave the
// configuration as it was, and what they accept must be exactly what the file says.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileutils.h"
#include "fuzzscratch.h"
#include "pixcfg/mpx2tpxpixcfg.h"
#include "pixcfg/mpx3pixcfg.h"
#include "pixcfg/tpx3pixcfg.h"
#include "zverrors.h"

namespace {

std::vector<uint8_t> records(const zv::IMpxPixCfg& cfg)
{
    return std::vector<uint8_t>(cfg.rawConst(), cfg.rawConst() + cfg.byteSize());
}

// A failed load must change nothing; any result but 0 and the file codes is a fault.
void loadChecked(zv::IMpxPixCfg& cfg, const std::string& path, uint32_t kind)
{
    const std::vector<uint8_t> before = records(cfg);
    const int rc = cfg.loadFromFile(path.c_str(), kind);
    if (rc != 0 && rc != ZV_ERR_READ_FILE)
        std::abort();
    if (rc != 0 && records(cfg) != before)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> one = {"F0"};
    // One small configuration of a chip's fraction and one whole chip, so that both the
    // exact-size and the whole-chip rules are reached.
    static zv::Tpx3PixCfg small(nullptr, one, 16, 16, nullptr);
    static zv::Mpx2TpxPixCfg chip(nullptr, one, 256, 256, nullptr);
    static zv::Mpx3PixCfg words(nullptr, one, 16, 8, nullptr);

    // The loaders choose the form by the extension, so the files need real names.
    const std::string& dir = fuzzscratch::dir("pixcfg");
    const std::string bpc = dir + "/in.bpc";
    const std::string txt = dir + "/in.txt";
    if (writeBinary(bpc.c_str(), data, size, false) != 0 || writeBinary(txt.c_str(), data, size, false) != 0)
        std::abort();

    for (zv::IMpxPixCfg* cfg : {static_cast<zv::IMpxPixCfg*>(&small), static_cast<zv::IMpxPixCfg*>(&chip),
                                static_cast<zv::IMpxPixCfg*>(&words)}) {
        const std::vector<uint8_t> before = records(*cfg);
        const int rc = cfg->loadFromFile(bpc.c_str(), 0);
        if (rc == 0) {
            // Accepted: the file's bytes, then the records that were there before.
            const uint64_t block = cfg == &words ? 2 * 65536 : 65536;
            if (size == 0 || size > cfg->byteSize() || (size != cfg->byteSize() && size % block))
                std::abort();
            if (std::memcmp(cfg->rawConst(), data, size) != 0 ||
                std::memcmp(cfg->rawConst() + size, before.data() + size, before.size() - size) != 0)
                std::abort();
        } else if (rc != ZV_ERR_READ_FILE || records(*cfg) != before) {
            std::abort();
        }
    }

    for (uint32_t kind = 0; kind <= ZV_PIXCFG_GAIN; ++kind) {
        loadChecked(small, txt, kind);
        loadChecked(words, txt, kind);
    }
    loadChecked(chip, txt, ZV_PIXCFG_ALL);
    return 0;
}
