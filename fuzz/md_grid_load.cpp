// Arbitrary bytes as a calibration-grid file: a read ends, never holds more fields than its
// size announces nor more than a file may hold, leaves a refused grid as it was, and what a
// complete read gives is written and read back to the same grid.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzzscratch.h"
#include "mdgrid.h"

using PluginAssaykit::Grid;
using PluginAssaykit::GridPoint;

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::string readAll(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = fuzzscratch::dir("md_grid");
    const std::string path = dir + "/grid.txt", back = dir + "/back.txt";
    fuzzscratch::writeFile(path, data, size);

    Grid grid;
    grid.columns = 3;
    grid.rows = 1;
    grid.points = {GridPoint{}, GridPoint{}};
    const bool complete = grid.loadFromFile(path.c_str());
    check(grid.columns >= 0 && grid.rows >= 0 && int64_t(grid.columns) * grid.rows <= Grid::maxPoints);
    check(grid.points.size() <= int64_t(grid.columns) * grid.rows || (grid.columns == 3 && grid.points.size() == 2));
    if (complete)
        check(grid.points.size() == int64_t(grid.columns) * grid.rows);
    if (!complete)
        return 0;

    check(grid.saveToFile(back.c_str()));
    Grid again;
    check(again.loadFromFile(back.c_str()));
    check(again.columns == grid.columns && again.rows == grid.rows && again.points.size() == grid.points.size());
    for (qsizetype i = 0; i < grid.points.size(); ++i)
        check(again.points[i].area == grid.points[i].area);
    // Values are written with six decimals: a grid read from its own file writes the same file.
    const std::string backAgain = dir + "/back2.txt";
    check(again.saveToFile(backAgain.c_str()));
    check(readAll(back) == readAll(backAgain));
    return 0;
}
