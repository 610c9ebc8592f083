/*
 * Reads one integer dataset from an HDF5 file through checks that narrow step by step: regular
 * file, HDF5 file, existing link, dataset, integer type, single element, allowed range. The result
 * variable holds the code for the stage reached, so a failed check just falls through to the
 * closing calls.
 */
#include "h5moduleid.h"

#include <hdf5.h>
#include <sys/stat.h>

#include <cstdint>

long long readH5ModuleID(const char* filePath)
{
    if (!filePath || !*filePath)
        return -1;
    // Only an existing regular file is opened, and only for reading: HDF5 is never asked to
    // create or truncate anything, and a write-protected project file opens as well.
    struct stat st {};
    if (stat(filePath, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long long result = -1;
    // Silences HDF5's own error printing until H5E_END_TRY restores it. A return inside the block
    // would skip that, hence the single exit below.
    H5E_BEGIN_TRY
    {
        const hid_t file = H5Fopen(filePath, H5F_ACC_RDONLY, H5P_DEFAULT);
        if (file >= 0) {
            // Zero means no such link and a negative number a failed lookup; both give -2.
            if (H5Lexists(file, "ModuleID", H5P_DEFAULT) <= 0) {
                result = -2;
            } else {
                // Set before the dataset is opened, so any later failure leaves -3.
                result = -3;
                const hid_t dataset = H5Dopen2(file, "/ModuleID", H5P_DEFAULT);
                if (dataset >= 0) {
                    const hid_t type = H5Dget_type(dataset);
                    const hid_t space = H5Dget_space(dataset);
                    const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
                    // One integer, scalar or a one-element array; other types and shapes
                    // are not an identifier.
                    if (type >= 0 && H5Tget_class(type) == H5T_INTEGER && rank >= 0 && rank <= 1 &&
                        H5Sget_simple_extent_npoints(space) == 1) {
                        const bool isSigned = H5Tget_sign(type) == H5T_SGN_2;
                        long long signedValue = 0;
                        unsigned long long unsignedValue = 0;
                        herr_t read = isSigned
                                          ? H5Dread(dataset, H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, &signedValue)
                                          : H5Dread(dataset, H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                                    &unsignedValue);
                        if (read >= 0) {
                            // A stored -5 is not copied, so unsignedValue stays 0 and the next
                            // test rejects it.
                            if (isSigned && signedValue > 0)
                                unsignedValue = (unsigned long long)signedValue;
                            // 4294967295 is accepted; 4294967296 leaves -3.
                            if (unsignedValue > 0 && unsignedValue <= UINT32_MAX)
                                result = (long long)unsignedValue;
                        }
                    }
                    if (space >= 0)
                        H5Sclose(space);
                    if (type >= 0)
                        H5Tclose(type);
                    H5Dclose(dataset);
                }
            }
            H5Fclose(file);
        }
    }
    H5E_END_TRY
    return result;
}
