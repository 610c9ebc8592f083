// Section "Layout" of a device configuration as read into a chip layout. Input: one byte of
// chip count (1 to 10), then the lines Angles, Chips, Width, Height. Whatever the store holds,
// the layout must stay consistent: width x height chips, and conversions that stay inside
// their buffers and round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/multichiplayout.h"
#include "settings/SettingsMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t chips = 1 + data[0] % 10;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> lines;
    size_t start = 0;
    while (lines.size() < 4) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    lines.resize(4);

    zv::SettingsMem store("");
    store.setString("Layout", "Angles", lines[0].c_str());
    store.setString("Layout", "Chips", lines[1].c_str());
    if (!lines[2].empty())
        store.setString("Layout", "Width", lines[2].c_str());
    if (!lines[3].empty())
        store.setString("Layout", "Height", lines[3].c_str());

    zv::MultiChipLayout layout;
    layout.fillDefaultTable(chips, 2);
    const int result = layout.loadFromSettings(&store);
    if (result != 0 && result != -1013)
        std::abort();
    if (uint64_t(layout.width()) * layout.height() != layout.chipCount() || layout.chipCount() != chips)
        std::abort();

    const uint32_t count = chips * 65536;
    std::vector<uint16_t> image(count), chipData(count), back(count);
    for (uint32_t i = 0; i < count; ++i)
        image[i] = static_cast<uint16_t>(i * 31 + i / 65536);
    if (layout.convertToChipByChip(image.data(), chipData.data(), count, 2) != 0 ||
        layout.convertFromChipByChip(chipData.data(), back.data(), count, 2) != 0 || back != image)
        std::abort();

    zv::SettingsMem saved("");
    layout.saveToSettings(&saved);
    return 0;
}
