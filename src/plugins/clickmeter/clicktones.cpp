// Writes the particle viewer's six default sounds, sound0.wav to sound5.wav, into the folder
// given: short decaying tones, higher for the higher particle types (16-bit mono PCM, 22050
// samples per second). Run by the build. Usage: clicktones <dir>.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void put32(std::ofstream& out, uint32_t v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}

void put16(std::ofstream& out, uint16_t v)
{
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}

bool writeTone(const std::string& path, double hertz, double seconds)
{
    constexpr uint32_t rate = 22050;
    const uint32_t count = uint32_t(seconds * rate);
    std::vector<int16_t> samples(count);
    for (uint32_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double envelope = std::exp(-t * 40.0) * std::min(1.0, t * 2000.0);
        samples[i] = int16_t(std::lround(12000.0 * envelope * std::sin(2 * M_PI * hertz * t)));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint32_t bytes = count * 2;
    out.write("RIFF", 4);
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    for (int16_t s : samples)
        put16(out, uint16_t(s));
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const double hertz[6] = {440, 587, 740, 880, 1175, 1480};
    for (int i = 0; i < 6; ++i) {
        const std::string path = std::string(argv[1]) + "/sound" + std::to_string(i) + ".wav";
        if (!writeTone(path, hertz[i], 0.12)) {
            std::fprintf(stderr, "Cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
