/* Clustering engines from a plain C program: the record layouts, the pixel pointers of a
 * replayed pixel file and the "|" lists of calibration files. Runs in the folder given as
 * its argument. Exits with 1 when a check fails. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zvproc.h"

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

struct Seen {
    size_t batches;
    size_t clusters;
    size_t pixels;
    int spacingOk;
    float energy;
};

static void onClusters(const ZVPClusterWithPixels* c, size_t count, size_t acq, void* user)
{
    struct Seen* seen = (struct Seen*)user;
    size_t i;
    (void)acq;
    ++seen->batches;
    for (i = 0; i < count; ++i) {
        /* Each cluster's pixels start where the previous cluster's end. */
        if (i > 0 && c[i].pixels != c[i - 1].pixels + c[i - 1].cluster.size)
            seen->spacingOk = 0;
        seen->pixels += c[i].cluster.size;
        seen->energy += c[i].cluster.energy;
    }
    seen->clusters += count;
}

static void writeMatrix(const char* path, const char* value)
{
    FILE* f = fopen(path, "w");
    int r, c;
    for (r = 0; r < 256; ++r)
        for (c = 0; c < 256; ++c)
            fprintf(f, "%s%c", value, c == 255 ? '\n' : ' ');
    fclose(f);
}

int main(int argc, char** argv)
{
    struct Seen seen = {0, 0, 0, 1, 0};
    ZvpHandle h;
    FILE* f;
    int n;

    CHECK(sizeof(ZVPCluster) == 48);
    CHECK(offsetof(ZVPCluster, x) == 4 && offsetof(ZVPCluster, y) == 8 && offsetof(ZVPCluster, energy) == 12);
    CHECK(offsetof(ZVPCluster, time) == 16 && offsetof(ZVPCluster, size) == 24 && offsetof(ZVPCluster, height) == 28);
    CHECK(offsetof(ZVPCluster, roundness) == 32 && offsetof(ZVPCluster, linearity) == 36);
    CHECK(offsetof(ZVPCluster, borderPixelCount) == 40);
    CHECK(sizeof(ZVPClusterWithPixels) == 56 && offsetof(ZVPClusterWithPixels, pixels) == 48);
    CHECK(sizeof(ZVPPixel) == 24 && offsetof(ZVPPixel, x) == 0 && offsetof(ZVPPixel, y) == 2);
    CHECK(offsetof(ZVPPixel, time) == 8 && offsetof(ZVPPixel, value) == 16);

    if (argc < 2 || chdir(argv[1]) != 0)
        return 1;
    /* Blocks of 1, 2, 3 ... 8 pixels in a row, far apart in time. */
    f = fopen("blocks.t3pa", "w");
    fprintf(f, "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n");
    for (n = 1; n <= 8; ++n) {
        int k;
        for (k = 0; k < n; ++k)
            fprintf(f, "%d\t%d\t%d\t%d\t0\t0\n", n * 10 + k, n * 512 + k, n * 100000, 3);
    }
    fclose(f);
    h = zvpClCreate(-1);
    CHECK(h != NULL);
    CHECK(zvpClSetNewClustersWithPixelsCallback(h, onClusters, &seen) == 0);
    CHECK(zvpClReplayData(h, "blocks.t3pa", "", 1) == 0);
    CHECK(seen.clusters == 8);
    CHECK(seen.pixels == 36);
    CHECK(seen.spacingOk);
    CHECK(seen.energy == 36 * 3.0f);

    /* Four parts calibrate (a = 2, b = 1: energy (ToT - 1) / 2); a lone matrix path is not a
     * list; two "|" make three parts, the middle one empty. */
    writeMatrix("caliba.txt", "2");
    writeMatrix("calibb.txt", "1");
    writeMatrix("calibc.txt", "0");
    writeMatrix("calibt.txt", "0");
    CHECK(zvpClLoadCalibrationFromFiles(h, "caliba.txt") == -1);
    CHECK(zvpClLoadCalibrationFromFiles(h, "caliba.txt||calibb.txt") == 0);
    CHECK(zvpClLoadCalibrationFromFiles(h, "caliba.txt|calibb.txt|calibc.txt|calibt.txt") == 0);
    memset(&seen, 0, sizeof seen);
    seen.spacingOk = 1;
    CHECK(zvpClReplayData(h, "blocks.t3pa", NULL, 1) == 0);
    CHECK(seen.clusters == 8 && seen.spacingOk);
    CHECK(seen.energy == 36 * 1.0f);
    CHECK(zvpClFree(h) == 0);
    CHECK(zvpClFree(h) == ZVP_ERR_INVALID_HANDLE);

    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
