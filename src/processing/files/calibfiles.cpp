/*
 * Fills four caller-owned arrays, each with room for count doubles. One path alone goes to the XML
 * reader; any other number of paths, none included, goes to the matrix reader. The matrix reader
 * takes the shape from the first file for a and zeroes everything on a failure, while the XML
 * reader fills each array independently of the others.
 */
#include "calibfiles.h"
#include "cnumbers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "xmlconfigfile.h"

namespace {

// The last character of the path without its extension.
char stemTail(const std::string& path)
{
    // "chip_a.txt" gives 'a'. An empty stem gives '\0', which arrayFor() maps to no array.
    const size_t dot = path.rfind('.');
    const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    return stem.empty() ? '\0' : stem.back();
}

double* arrayFor(char parameter, double* a, double* b, double* c, double* t)
{
    switch (parameter) {
    case 'a':
        return a;
    case 'b':
        return b;
    case 'c':
        return c;
    case 't':
        return t;
    default:
        return nullptr;
    }
}

int loadMatrixFiles(const std::vector<std::string>& paths, double* a, double* b, double* c, double* t, size_t count)
{
    const cnum::Scope numbers;
    const std::string* first = nullptr;
    for (const std::string& p : paths)
        if (stemTail(p) == 'a') {
            first = &p;
            break;
        }
    if (!first)
        return -1;
    // The file for a sets the number of values read from every matrix: 256 lines with 256 numbers
    // in the first make 65536, which must not exceed count.
    size_t columns = 0, rows = 0;
    CalibFiles::getMatrixDimensions(first->c_str(), &columns, &rows);
    const size_t n = columns * rows;
    // Nothing may land beyond the arrays, and a matrix without values calibrates nothing.
    int errors = (n > count || n == 0) ? -1 : 0;
    for (const std::string& p : paths) {
        if (errors != 0)
            break;
        double* values = arrayFor(stemTail(p), a, b, c, t);
        // A file whose letter names no parameter, or whose array is null, is passed over without
        // an error.
        if (!values)
            continue;
        FILE* file = std::fopen(p.c_str(), "r");
        if (!file) {
            // Any nonzero total stops the loop at the next path; the sum itself is not returned,
            // the caller gets -3.
            errors -= 1;
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            if (std::fscanf(file, "%lf", &values[i]) != 1) {
                errors -= 2;
                break;
            }
        }
        std::fclose(file);
    }
    if (errors != 0) {
        // The whole room of each array is cleared, so matrices read before the failure do not
        // survive it.
        for (double* values : {a, b, c, t})
            if (values)
                std::memset(values, 0, count * sizeof(double));
        return -3;
    }
    return 0;
}

int loadXmlFile(const std::string& path, double* a, double* b, double* c, double* t, size_t count)
{
    // The length is tested first, since size() - 4 would wrap for a shorter path.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".xml") != 0)
        return -1;
    XmlConfigFile xml(path.c_str());
    if (xml.load() != 0)
        return -2;
    std::string chip;
    for (const std::string& name : xml.getPathItems(""))
        if (name.find("-W") != std::string::npos) {
            chip = name;
            break;
        }
    if (chip.empty())
        return -3;
    int failed = 0;
    const char* names[] = {"caliba", "calibb", "calibc", "calibt"};
    double* arrays[] = {a, b, c, t};
    for (int i = 0; i < 4; ++i) {
        // Each matrix gets the whole room of its array, however long the one before was.
        size_t size = count * sizeof(double);
        // A failure does not end the loop: the remaining matrices are still read, and those that
        // succeeded stay filled when -4 is returned.
        if (!arrays[i] || xml.getBuffer(chip.c_str(), names[i], reinterpret_cast<char*>(arrays[i]), &size) != 0)
            failed = -4;
    }
    return failed;
}

} // namespace

int CalibFiles::getMatrixDimensions(const char* path, size_t* columns, size_t* rows)
{
    size_t cols = 0, lines = 0;
    std::ifstream in(path ? path : "");
    std::string line, kept;
    bool haveFirst = false;
    while (in && std::getline(in, line)) {
        if (line.empty())
            continue;
        ++lines;
        if (!haveFirst) {
            kept = line;
            haveFirst = true;
        }
    }
    if (haveFirst) {
        // Numbers as "%lf" reads them, one after another from the start of the line.
        const char* s = kept.c_str();
        // Counting ends at the first text that yields no number, where end stays at s: "1.5 2 x 3"
        // has 2 columns.
        for (;;) {
            char* end = nullptr;
            cnum::toDouble(s, &end);
            if (end == s)
                break;
            ++cols;
            s = end;
        }
    }
    if (columns)
        *columns = cols;
    if (rows)
        *rows = lines;
    return 0;
}

int CalibFiles::loadCalib(std::vector<std::string> paths, double* a, double* b, double* c, double* t, size_t count)
{
    if (paths.size() == 1)
        return loadXmlFile(paths[0], a, b, c, t, count);
    return loadMatrixFiles(paths, a, b, c, t, count);
}
