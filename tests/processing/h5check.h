// HDF5 files looked at from outside the wrapper: storage layout and chunk of a dataset through
// the HDF5 library itself, and the text that the independent h5dump tool prints.
#pragma once

#include <hdf5.h>

#include <cstdio>
#include <string>

namespace proctest {

struct Layout {
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    hsize_t chunk[2] = {0, 0};
    int deflate = -1; // the deflate level, -1 without the filter
};

inline Layout datasetLayout(const std::string& file, const std::string& path)
{
    Layout out;
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0)
        return out;
    hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    if (d >= 0) {
        hid_t p = H5Dget_create_plist(d);
        out.layout = H5Pget_layout(p);
        if (out.layout == H5D_CHUNKED)
            H5Pget_chunk(p, 2, out.chunk);
        for (int i = 0; i < H5Pget_nfilters(p); ++i) {
            unsigned flags = 0, values[4] = {};
            size_t n = 4;
            if (H5Pget_filter2(p, unsigned(i), &flags, &n, values, 0, nullptr, nullptr) == H5Z_FILTER_DEFLATE)
                out.deflate = n > 0 ? int(values[0]) : 0;
        }
        H5Pclose(p);
        H5Dclose(d);
    }
    H5Fclose(f);
    return out;
}

// The output of h5dump with the given options, or "" when the tool is not there.
inline std::string h5dump(const std::string& options, const std::string& file)
{
#ifdef ZV_H5DUMP
    const std::string tool = ZV_H5DUMP;
#else
    const std::string tool;
#endif
    if (tool.empty())
        return std::string();
    const std::string command = tool + " " + options + " '" + file + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline bool haveH5dump()
{
#ifdef ZV_H5DUMP
    return std::string(ZV_H5DUMP).size() > 0;
#else
    return false;
#endif
}

} // namespace proctest
