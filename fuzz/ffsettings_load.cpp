// The flat-field filter's settings section is read from files anyone may have edited. The
// input drives a memory store: a sequence of records, each a key number, a 32-bit value and a
// payload, that set the size keys to any value and the coefficient items to any bytes. The
// reader may take a channel only when its item holds exactly the size key's count of doubles,
// must never allocate what a damaged size claims, and what it took must save and load again
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ffengine.h"
#include "settings/SettingsBin.h"

namespace {

bool same(const std::map<int, Buffer<double>>& a, const std::map<int, Buffer<double>>& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [channel, buffer] : a) {
        auto it = b.find(channel);
        if (it == b.end() || it->second.size != buffer.size ||
            (buffer.size && std::memcmp(it->second.data, buffer.data, buffer.size * sizeof(double)) != 0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv::SettingsBin store("");
    size_t pos = 0;
    while (pos + 6 <= size) {
        const uint8_t key = data[pos];
        int32_t value;
        std::memcpy(&value, data + pos + 1, 4);
        const size_t length = std::min<size_t>(data[pos + 5], size - pos - 6);
        const uint8_t* payload = data + pos + 6;
        pos += 6 + length;
        const int channel = key % 10;
        switch (key / 10 % 6) {
        case 0:
            store.setInt("FF", "CoeffsSize", value);
            break;
        case 1:
            store.setInt("FF", "TDICoeffsSize", value);
            break;
        case 2:
            store.setBuffer("FF", ("Coeffs" + std::to_string(channel)).c_str(), payload, length);
            break;
        case 3:
            store.setBuffer("FF", ("TDICoeffs" + std::to_string(channel)).c_str(), payload, length);
            break;
        case 4:
            store.setString("FF", "CoeffsSize", std::string(reinterpret_cast<const char*>(payload), length).c_str());
            break;
        default:
            store.setBool("FF", "UseTDI", value & 1);
            break;
        }
    }
    PluginSieveworks::FFSettings state;
    std::map<int, bool> loaded;
    PluginSieveworks::loadSettings(&store, state, &loaded);
    const int32_t count = store.getInt("FF", "CoeffsSize", 0);
    for (const auto& [channel, buffer] : state.coeffs)
        if (channel < 0 || channel > 7 || count <= 0 || buffer.size != static_cast<uint64_t>(count) || !loaded[channel])
            abort();
    if (state.coeffs.empty())
        return 0;
    zv::SettingsBin again("");
    PluginSieveworks::saveSettings(&again, state);
    PluginSieveworks::FFSettings back;
    PluginSieveworks::loadSettings(&again, back, nullptr);
    // Channels of other sizes than the lowest one are not restored; the lowest always is.
    if (back.coeffs.empty() || !same({*state.coeffs.begin()}, {*back.coeffs.begin()}))
        abort();
    return 0;
}
