// The per-pixel energy calibration of a Timepix detector: four matrices a, b, c and t, one
// value per pixel, read either from four ASCII matrix files (one matrix row per line, values
// separated by white space; the last character of each file's stem tells the parameter) or
// from one XML configuration file that holds them as the buffers "caliba", "calibb", "calibc"
// and "calibt" of a chip's item (a top-level item whose name contains "-W").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CalibFiles {
public:
    // Fills a, b, c and t (count values each, row by row) from the files. 0; -1 when no usable
    // path was given (no matrix file for a, or a single path that does not end in ".xml");
    // -2 when the XML file cannot be loaded; -3 when a matrix file is missing, too short or
    // holds more values than count (all four arrays are then zeroed), or no chip item is
    // found in the XML file; -4 when an XML buffer cannot be read.
    static int loadCalib(std::vector<std::string> paths, double* a, double* b, double* c, double* t, size_t count);
    // The shape of an ASCII matrix file: rows = the non-empty lines, columns = the numbers at
    // the start of the first of them. Always 0; 0 and 0 for a file that cannot be opened.
    static int getMatrixDimensions(const char* path, size_t* columns, size_t* rows);
};
