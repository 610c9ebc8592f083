// The module identifier of measurement-project files. The input either is the whole file (any
// bytes) or chooses what "/ModuleID" of a valid HDF5 file is: missing, an integer of any width
// and sign in any shape, a float, a text, a group or a dangling link. The reader must give the
// identifier exactly for one positive integer of at most 32 bits, -2 without the item, -3 for
// anything else, never crash, and never change the file.
#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "h5moduleid.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Hands out the fuzz bytes in order and gives zeros once they run out, so even a very short input
// describes a complete project. It only points into the caller's data.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint64_t u64()
    {
        // The first byte is the lowest: 4D followed by seven zero bytes gives 77.
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(byte()) << (8 * i);
        return v;
    }
    const uint8_t* rest(size_t& size) const
    {
        size = size_t(end - p);
        return p;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The byte count must match the width of the HDF5 type, because the masking and sign extension in
// writeProject are computed from it.
struct IntType {
    hid_t type;
    unsigned bytes;
    bool isSigned;
};

// Writes "/ModuleID" as the input says; returns the reader's expected answer.
long long writeProject(const std::string& path, Input& in)
{
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    check(file >= 0);
    // Refusal is the default; only the missing item and one fitting integer change it.
    long long expected = -3;
    const uint8_t kind = in.byte() % 6;
    if (kind == 0) {
        // A dataset under another name makes the file valid and not empty, yet without the item.
        const hid_t space = H5Screate(H5S_SCALAR);
        const uint32_t v = 77;
        const hid_t ds = H5Dcreate2(file, "Other", H5T_NATIVE_UINT32, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(ds, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v);
        H5Dclose(ds);
        H5Sclose(space);
        expected = -2;
    } else if (kind == 1 || kind == 2) {
        const IntType ints[] = {
            {H5T_STD_I8LE, 1, true},   {H5T_STD_U8LE, 1, false},  {H5T_STD_I16LE, 2, true},
            {H5T_STD_U16BE, 2, false}, {H5T_STD_I32BE, 4, true},  {H5T_STD_U32LE, 4, false},
            {H5T_STD_I64LE, 8, true},  {H5T_STD_U64LE, 8, false},
        };
        const bool isFloat = kind == 2;
        // Floats use up this byte too, and both dimensions are read for every rank, so the values
        // always start at input byte 6.
        const IntType t = ints[in.byte() % 8];
        const int rank = in.byte() % 3;
        hsize_t dims[2] = {hsize_t(1 + in.byte() % 3), hsize_t(1 + in.byte() % 3)};
        const hid_t space = rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr);
        const hsize_t count = rank == 0 ? 1 : (rank == 1 ? dims[0] : dims[0] * dims[1]);
        std::vector<uint64_t> raw(count);
        for (auto& v : raw)
            v = in.u64();
        const hid_t fileType = isFloat ? H5T_IEEE_F64LE : t.type;
        const hid_t ds = H5Dcreate2(file, "ModuleID", fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        check(ds >= 0);
        if (isFloat) {
            std::vector<double> d(count);
            // Whole numbers from 0 to 99999 look like usable identifiers, yet must be refused for
            // their float type.
            for (hsize_t k = 0; k < count; ++k)
                d[k] = double(raw[k] % 100000);
            H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.data());
        } else {
            // Keep the value within the stored width, signed values sign-extended.
            std::vector<long long> s(count);
            std::vector<unsigned long long> u(count);
            for (hsize_t k = 0; k < count; ++k) {
                const unsigned bits = t.bytes * 8;
                // A shift by 64 would be undefined, so full-width values skip the mask. For a
                // signed 8-bit item, raw 0x1FF is cut to 0xFF and then extended to -1, which
                // expects -3; the unsigned 8-bit item keeps 255 and expects 255.
                uint64_t v = bits == 64 ? raw[k] : raw[k] & ((uint64_t(1) << bits) - 1);
                if (t.isSigned && bits < 64 && (v >> (bits - 1)) & 1)
                    v |= ~((uint64_t(1) << bits) - 1);
                s[k] = (long long)v;
                u[k] = v;
            }
            // HDF5 converts from the native type to the stored width and byte order. The values
            // already fit, so this conversion doesn't clip them and the expected answer matches
            // what is stored.
            if (t.isSigned)
                H5Dwrite(ds, H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.data());
            else
                H5Dwrite(ds, H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, u.data());
            // A scalar and a one-element list both count as a single integer, but a 1 by 1 table
            // stays at -3.
            if (count == 1 && rank <= 1) {
                const bool positive = t.isSigned ? s[0] > 0 : u[0] > 0;
                const unsigned long long magnitude = t.isSigned ? (unsigned long long)s[0] : u[0];
                // 4294967295 is still accepted; 4294967296 from a 64-bit item is not.
                if (positive && magnitude <= UINT32_MAX)
                    expected = (long long)magnitude;
            }
        }
        H5Dclose(ds);
        H5Sclose(space);
    } else if (kind == 3) {
        const hid_t type = H5Tcopy(H5T_C_S1);
        // Room for the two digits and the terminator. Text that reads as a number must still be
        // refused.
        H5Tset_size(type, 3);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t ds = H5Dcreate2(file, "ModuleID", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, "77");
        H5Dclose(ds);
        H5Sclose(space);
        H5Tclose(type);
    } else if (kind == 4) {
        H5Gclose(H5Gcreate2(file, "ModuleID", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    } else {
        // A soft link may be created without its target. The name then exists but leads nowhere,
        // which must give -3 and not the -2 of a missing item.
        H5Lcreate_soft("/Nowhere", file, "ModuleID", H5P_DEFAULT, H5P_DEFAULT);
    }
    // HDF5 delays the real close while objects in the file are open, so each branch closes its own
    // handles first; the file must be complete before its bytes are compared.
    H5Fclose(file);
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Turns off HDF5's automatic error printing once per process, since failing calls are expected
    // here.
    static const bool quiet = [] {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)quiet;
    const std::string path = fuzzscratch::dir("runbook_module_id") + "/project.h5";
    Input in(data, size);
    long long expected;
    const bool rawFile = in.byte() & 1;
    if (rawFile) {
        size_t n = 0;
        const uint8_t* bytes = in.rest(n);
        fuzzscratch::writeFile(path, bytes, n);
        expected = 0; // anything the reader may answer
    } else {
        expected = writeProject(path, in);
    }
    // Taken after the file is written and closed, so any later difference comes from the reader.
    const std::string before = bytesOf(path);
    const long long got = readH5ModuleID(path.c_str());
    // Arbitrary bytes have no known answer, so only the range of results is checked. -1 is allowed
    // here alone, never for a file made by writeProject.
    if (rawFile)
        check(got == -1 || got == -2 || got == -3 || (got > 0 && got <= UINT32_MAX));
    else
        check(got == expected);
    check(bytesOf(path) == before);
    return 0;
}
