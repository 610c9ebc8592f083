#include "mdgrid.h"

#include <QFile>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>

#include "savefile.h"

namespace PluginAssaykit {

namespace {

// Reads the grid file character by character; every number is at most a fixed number of
// characters, so a file of endless digits or blanks costs no memory.
class GridReader
{
public:
    explicit GridReader(FILE* file) : mFile(file) {}

    bool integer(int& out)
    {
        char text[24];
        const size_t n = token(text, sizeof text, false);
        if (std::isdigit(peek()))
            return false; // more digits than any int has
        return parsed(text, n, out);
    }

    bool number(double& out)
    {
        // Room for the longest number the writer makes (1e308 in fixed form).
        char text[512];
        return parsed(text, token(text, sizeof text, true), out);
    }

    bool literal(char expected)
    {
        if (peek() != expected)
            return false;
        take();
        return true;
    }

    void skipSpace()
    {
        while (std::isspace(peek()))
            take();
    }

private:
    // After blanks, an optional sign and then digits (for a number also a point, an exponent
    // and the words inf, infinity and nan), at most capacity - 1 characters; their count.
    size_t token(char* text, size_t capacity, bool real)
    {
        size_t n = 0;
        skipSpace();
        int c = peek();
        if (c == '+' || c == '-') {
            text[n++] = char(c);
            take();
        }
        while (n < capacity - 1) {
            c = peek();
            const bool exponentSign = (c == '+' || c == '-') && n > 0 && (text[n - 1] == 'e' || text[n - 1] == 'E');
            if (!(real ? std::isalnum(c) || c == '.' || exponentSign : std::isdigit(c)))
                break;
            text[n++] = char(c);
            take();
        }
        return n;
    }

    template <typename T>
    static bool parsed(const char* text, size_t n, T& out)
    {
        const char* first = n > 0 && text[0] == '+' ? text + 1 : text;
        const auto [end, error] = std::from_chars(first, text + n, out);
        return error == std::errc() && end == text + n;
    }

    int peek()
    {
        if (!mHasNext) {
            mNext = std::getc(mFile);
            mHasNext = true;
        }
        return mNext;
    }
    void take() { mHasNext = false; }

    FILE* mFile;
    int mNext = EOF;
    bool mHasNext = false;
};

bool readPoint(GridReader& in, GridPoint& point)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    in.skipSpace();
    if (!in.literal('[') || !in.integer(left) || !in.literal(',') || !in.integer(top) || !in.literal(',') ||
        !in.integer(right) || !in.literal(',') || !in.integer(bottom) || !in.literal(']') || !in.literal('=') ||
        !in.literal('[') || !in.number(point.value1) || !in.literal(',') || !in.number(point.value2) ||
        !in.literal(']'))
        return false;
    point.area = QRect(QPoint(left, top), QPoint(right, bottom));
    return true;
}

// A number as "%.6f" gives it in the C locale.
void appendFixed(std::string& out, double value)
{
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    out.append(text, error == std::errc() ? end : text);
}

} // namespace

bool Grid::saveToFile(const char* path) const
{
    if (!path)
        return false;
    std::string text = std::to_string(columns) + " " + std::to_string(rows) + "\n";
    for (const GridPoint& p : points) {
        const QRect& a = p.area;
        text += "[" + std::to_string(a.left()) + "," + std::to_string(a.top()) + "," + std::to_string(a.right()) +
                "," + std::to_string(a.bottom()) + "]=[";
        appendFixed(text, p.value1);
        text += ",";
        appendFixed(text, p.value2);
        text += "]\n";
    }
    return zv::saveFileData(QFile::decodeName(path), QByteArray(text.data(), qsizetype(text.size()))).isEmpty();
}

bool Grid::loadFromFile(const char* path)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    GridReader in(file);
    int c = 0, r = 0;
    const bool header = in.integer(c) && in.integer(r);
    if (!header || c < 0 || r < 0 || int64_t(c) * r > maxPoints) {
        std::fclose(file);
        return false;
    }
    columns = c;
    rows = r;
    points.clear();
    const int64_t count = int64_t(c) * r;
    bool complete = true;
    for (int64_t i = 0; i < count; ++i) {
        GridPoint point;
        if (!readPoint(in, point)) {
            complete = false;
            break;
        }
        points.append(point);
    }
    std::fclose(file);
    return complete;
}

} // namespace PluginAssaykit
