// Small Timepix3 pixel files for the frame viewer's tests: t3p records, t3pa rows and t3r
// raw packets built from their fields, and files of a given size.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace t3fix {

struct Event {
    uint32_t index;
    uint64_t toa;
    uint8_t overflow;
    uint8_t ftoa;
    uint16_t tot;
};

inline void appendLe(QByteArray& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

inline QByteArray t3pRecords(const std::vector<Event>& events)
{
    QByteArray out;
    for (const Event& e : events) {
        appendLe(out, e.index, 4);
        appendLe(out, e.toa, 8);
        appendLe(out, e.overflow, 1);
        appendLe(out, e.ftoa, 1);
        appendLe(out, e.tot, 2);
    }
    return out;
}

inline QByteArray t3paRows(const std::vector<Event>& events)
{
    QByteArray out = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    unsigned row = 0;
    for (const Event& e : events)
        out += QByteArray::number(row++) + '\t' + QByteArray::number(e.index) + '\t' +
               QByteArray::number(qulonglong(e.toa)) + '\t' + QByteArray::number(e.tot) + '\t' +
               QByteArray::number(e.ftoa) + '\t' + QByteArray::number(e.overflow) + '\n';
    return out;
}

// The header of a single-chip raw file with column-shift selector sel.
inline QByteArray t3rHeader(uint8_t sel = 0, uint8_t kind = 1)
{
    QByteArray h(16, '\0');
    h[0] = char(0xDA);
    h[1] = char(kind);
    h[2] = 1;
    h[3] = 'U';
    h[4] = 'S';
    h[5] = 'B';
    h[6] = '3';
    h[7] = char(sel);
    return h;
}

// One 8-byte pixel packet: column x, row y, 30-bit ToA (14 bits Gray-coded in the packet, the
// rest in bytes 6 and 7), the raw 10-bit ToT state and the chip's 4-bit FToA.
inline QByteArray t3rPacket(uint32_t x, uint32_t y, uint32_t toa, uint32_t totRaw, uint32_t ftoa)
{
    const uint32_t toa14 = toa & 0x3FFF;
    const uint32_t code = toa14 ^ (toa14 >> 1);
    const uint32_t coarse = (toa >> 14) & 0xFFFF;
    uint8_t b[8];
    b[0] = uint8_t(0xB0 | (x >> 4));
    b[1] = uint8_t(((x >> 1) & 7) << 5 | ((y >> 3) & 0x1F));
    b[2] = uint8_t(((y >> 2) & 1) << 7 | (x & 1) << 6 | (y & 3) << 4 | ((code >> 10) & 0xF));
    b[3] = uint8_t((code >> 2) & 0xFF);
    b[4] = uint8_t((code & 3) << 6 | ((totRaw >> 4) & 0x3F));
    b[5] = uint8_t((totRaw & 0xF) << 4 | (ftoa & 0xF));
    b[6] = uint8_t(coarse >> 8);
    b[7] = uint8_t(coarse & 0xFF);
    return QByteArray(reinterpret_cast<const char*>(b), 8);
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// A file of size bytes (a hole: nothing is written).
inline bool sizedFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.resize(size);
}

} // namespace t3fix
