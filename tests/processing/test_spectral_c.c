/* Spectral-imaging engines from a plain C program: a replay of a pixel file waited for through
 * the progress callback, a spectrum fetched by asking for its size first, frames into the
 * program's buffers and a state file saved and loaded. Runs in the folder given as its
 * argument. Exits with 1 when a check fails. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zvproc.h"

/* CHECK only adds to this count and goes on, so one run reports each failed check it reaches; main
   turns a count above zero into exit code 1. */
static int failures = 0;

/* The do-while wrapper makes the macro one statement that takes a semicolon, and #cond prints the
   failed expression as written. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

static volatile int finished = 0;

/* Counts the closing calls instead of setting a flag, so a second one would make the count 2 and
   fail the check in main. */
static void onProgress(bool done, double percent, void* user)
{
    (void)percent;
    if (done)
        ++*(volatile int*)user;
}

static void onMessage(bool isError, const char* text, void* user)
{
    (void)user;
    if (isError)
        fprintf(stderr, "engine: %s\n", text);
}

/* Waits until the engine is idle and the closing progress call has come, at most 10000 pauses of 2
   ms, about 20 s. The count is not reset, so this serves one replay. */
static int waitIdle(ZvpHandle h)
{
    int waited;
    struct timespec pause = {0, 2000000};
    for (waited = 0; waited < 10000 && (zvpSiIsRunning(h) == 1 || !finished); ++waited)
        nanosleep(&pause, NULL);
    return zvpSiIsRunning(h) == 0;
}

int main(int argc, char** argv)
{
    ZvpHandle h, fresh;
    FILE* f;
    size_t size = 0, w = 0, hh = 0, i;
    double binWidth = 0, total = 0;
    unsigned* spectrum;
    double* frame;
    char text[128];
    int from, to;
    double step;
    bool mask, subPix, xrf;

    if (argc < 2 || chdir(argv[1]) != 0)
        return 2;
    f = fopen("run.t3pa", "w");
    /* Index 258 is column 2 of row 1 (256 + 2) and 5000 is column 136 of row 19, so the hits form
       two clusters. */
    fprintf(f, "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t258\t1000\t10\t0\t0\n1\t5000\t200000\t12\t0\t0\n");
    fclose(f);

    h = zvpSiCreate(-1);
    CHECK(h != NULL);
    CHECK(zvpSiSetMessageCallback(h, onMessage, NULL) == 0);
    /* The cast drops volatile for the void pointer; onProgress puts it back before counting. */
    CHECK(zvpSiSetProgressCallback(h, onProgress, (void*)&finished) == 0);
    CHECK(zvpSiSetMeasParams(h, 0, 1000, 5.0, false, true, false) == 0);
    CHECK(zvpSiSpectrumSize(h) == 200);
    /* An empty range is refused, and the values read back below are still those of the accepted
       call. */
    CHECK(zvpSiSetMeasParams(h, 0, 0, 5.0, false, true, false) == -100);
    CHECK(zvpSiGetLastError(h, text, sizeof text) == 0 && strcmp(text, "Invalid spectrum parameters.") == 0);
    CHECK(zvpSiGetMeasParams(h, &from, &to, &step, &mask, &subPix, &xrf) == 0);
    CHECK(from == 0 && to == 1000 && step == 5.0 && !mask && subPix && !xrf);

    CHECK(zvpSiReplayData(h, "run.t3pa", NULL) == 0);
    CHECK(waitIdle(h));
    CHECK(finished == 1);

    /* Without a buffer the call fails with -106 but still fills in the size, which the allocation
       below relies on. */
    CHECK(zvpSiGetGlobalSpectrum(h, NULL, &binWidth, &size) == -106);
    CHECK(size == 200);
    spectrum = (unsigned*)calloc(size, sizeof(unsigned));
    CHECK(zvpSiGetGlobalSpectrum(h, spectrum, &binWidth, &size) == 0);
    CHECK(binWidth == 5.0);
    /* Energies 10 and 12 both round into bin 2 (index 2.5 and 2.9). */
    CHECK(spectrum[2] == 2);

    /* Sized for the largest frame asked for, 256 * 4 = 1024 cells a side; the calls are not told
       the buffer's size. */
    frame = (double*)malloc(sizeof(double) * 1024 * 1024);
    CHECK(zvpSiGetFrameForEnergy(h, 2, false, false, 1, frame, &w, &hh) == 0);
    CHECK(w == 256 && hh == 256);
    CHECK(frame[258] == 1.0 && frame[5000] == 1.0);
    /* Both clusters lie in bin 2, yet a total of 2 is expected with index 0: this kind of frame is
       not limited to the given bin. */
    CHECK(zvpSiGetFrameForEnergy(h, 0, true, false, 3, frame, &w, &hh) == 0);
    CHECK(w == 1024 && hh == 1024);
    for (i = 0; i < w * hh; ++i)
        total += frame[i];
    CHECK(total == 2.0);
    CHECK(zvpSiGetFrameForEnergy(h, 0, true, false, 4, frame, &w, &hh) == -100);

    CHECK(zvpSiSaveToFile(h, "state.stg") == 0);
    fresh = zvpSiCreate(-1);
    CHECK(zvpSiLoadFromFile(fresh, "state.stg") == 0);
    /* Only h had its parameters set, so the 200 bins here come from the state file. */
    CHECK(zvpSiSpectrumSize(fresh) == 200);
    CHECK(zvpSiGetFrameForEnergyRange(fresh, 0, 199, false, frame, &w, &hh) == 0);
    CHECK(frame[258] == 1.0 && frame[5000] == 1.0);
    CHECK(zvpSiLoadFromFile(fresh, "missing.stg") == -102);

    CHECK(zvpSiFree(h) == 0);
    CHECK(zvpSiFree(fresh) == 0);
    /* A freed handle must be recognised and refused; the rate function returns a double and so
       reports it as a negative rate. */
    CHECK(zvpSiIsRunning(h) == ZVP_ERR_INVALID_HANDLE);
    CHECK(zvpSiMeasuredPixelsPerSecond(h) == -3.0);
    free(spectrum);
    free(frame);
    return failures ? 1 : 0;
}
