/* A plain C program against the core's C API, as an outside program uses it: before the
 * start, a start with a missing ini, a start with the simulated library, device queries, DACs,
 * event callbacks, exit and a second start. Exit status 0 when every check held. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv/zvcapi.h"

_Static_assert(sizeof(ZvcTpx3Pixel) == 16, "converted Timepix3 events are 16 bytes");
_Static_assert(sizeof(ZvcRawTpx3Pixel) == 13, "raw Timepix3 events are 13 bytes");
_Static_assert(sizeof(ZvcDevInfo) == 28, "ZvcDevInfo: name[20], serial, type");
_Static_assert(sizeof(ZvcNetDevInfo) == 40, "ZvcNetDevInfo: address[15], name[21], serial");

static int failures = 0;

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

#define CHECK_EQ_INT(expected, actual)                                                        \
    do {                                                                                      \
        long long e_ = (long long)(expected), a_ = (long long)(actual);                       \
        if (e_ != a_) {                                                                       \
            fprintf(stderr, "%s:%d: %s: expected %lld, got %lld\n", __FILE__, __LINE__, #actual, e_, a_); \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

static void checkLastError(const char* expected, int line)
{
    char text[256];
    if (zvcGetLastError(text, sizeof(text)) != 0 || strcmp(text, expected) != 0) {
        fprintf(stderr, "%s:%d: last error \"%s\", expected \"%s\"\n", __FILE__, line, text, expected);
        ++failures;
    }
}
#define CHECK_LAST_ERROR(text) checkLastError(text, __LINE__)

static int isDir(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static int start(const char* iniPath)
{
    char program[] = "capi_c";
    char option[] = "-i";
    char path[512];
    char* argv[4];
    snprintf(path, sizeof(path), "%s", iniPath);
    argv[0] = program;
    argv[1] = option;
    argv[2] = path;
    argv[3] = NULL;
    return zvcInitialize(3, argv);
}

static void onEvent(int64_t value, int64_t userData)
{
    (void)value;
    (void)userData;
}

static int writeIni(const char* path, int callLog)
{
    FILE* file = fopen(path, "w");
    if (!file) {
        fprintf(stderr, "cannot write %s\n", path);
        return 0;
    }
    fprintf(file, "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nCApiLog = %s\n[Hwlibs]\nHwlibs = %s\n[Plugins]\n",
            callLog ? "true" : "false", ZV_SIMHW_LIBRARY);
    fclose(file);
    return 1;
}

/* The whole file as a zero-terminated text (the caller frees it), or NULL. */
static char* readText(const char* path)
{
    FILE* file = fopen(path, "rb");
    char* text;
    long length;
    if (!file)
        return NULL;
    fseek(file, 0, SEEK_END);
    length = ftell(file);
    fseek(file, 0, SEEK_SET);
    text = length >= 0 ? malloc((size_t)length + 1) : NULL;
    if (text) {
        size_t got = fread(text, 1, (size_t)length, file);
        text[got] = 0;
    }
    fclose(file);
    return text;
}

/* The first device of the given type, or -1. */
static int indexOfType(int type)
{
    int count = zvcGetDevicesCount();
    int i;
    for (i = 0; i < count; ++i)
        if (zvcGetDeviceInfo((uint32_t)i, NULL) == type)
            return i;
    return -1;
}

int main(void)
{
    char dirTemplate[] = "/tmp/zvcapicXXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    char ini[512], missing[512], configs[512], logs[512], path[600], command[600];
    char text[128];
    char* log;
    ZvcDevInfo info;
    uint32_t width = 0, height = 0;
    uint16_t dac = 0;
    int count, mpx2, i;

    if (!dir) {
        fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    snprintf(ini, sizeof(ini), "%s/zarvo.ini", dir);
    snprintf(missing, sizeof(missing), "%s/missing.ini", dir);
    snprintf(configs, sizeof(configs), "%s/configs", dir);
    snprintf(logs, sizeof(logs), "%s/logs", dir);
    setenv("ZVSIMHW_DEVICES", "mpx2,kv", 1);

    /* Before the start: every device function refuses, the texts stay readable. */
    CHECK_EQ_INT(ZVC_ERR_NOT_INITIALIZED, zvcGetDevicesCount());
    CHECK_LAST_ERROR("Zarvo has not been initialized yet.");
    CHECK_EQ_INT(ZVC_ERR_NOT_INITIALIZED, zvcGetDeviceChipCount(0));
    CHECK_EQ_INT(ZVC_ERR_NOT_INITIALIZED, zvcGetLastError(NULL, 10));
    CHECK_EQ_INT(0, zvcExit());

    /* A missing ini: the core's code, and no directories made. */
    CHECK_EQ_INT(0, zvcSetDirectories(configs, logs));
    CHECK_EQ_INT(-1042, start(missing));
    CHECK(!isDir(configs));
    CHECK(!isDir(logs));
    CHECK_EQ_INT(ZVC_ERR_NOT_INITIALIZED, zvcGetDevicesCount());

    for (i = 0; i < 2; ++i) {
        /* Started twice with an exit between: the same devices each time; the second time
         * with the call log on. */
        if (!writeIni(ini, i == 1))
            return 1;
        CHECK_EQ_INT(0, start(ini));
        CHECK(isDir(configs));
        CHECK(isDir(logs));
        count = zvcGetDevicesCount();
        CHECK_EQ_INT(2, count);
        mpx2 = indexOfType(ZV_DEVTYPE_MPX2);
        CHECK(mpx2 >= 0);
        if (mpx2 < 0)
            break;

        /* The file-replay device's type has a name in C too; no such device is started here. */
        CHECK_EQ_INT(10, ZV_DEVTYPE_DATADEV);
        CHECK_EQ_INT(-1, indexOfType(ZV_DEVTYPE_DATADEV));
        memset(&info, 0x55, sizeof(info));
        CHECK_EQ_INT(ZV_DEVTYPE_MPX2, zvcGetDeviceInfo((uint32_t)mpx2, &info));
        CHECK_EQ_INT(ZV_DEVTYPE_MPX2, info.type);
        CHECK_EQ_INT(1001, info.serial);
        CHECK(memchr(info.name, 0, sizeof(info.name)) != NULL);
        CHECK_EQ_INT(0, zvcGetDeviceDimensions((uint32_t)mpx2, &width, &height));
        CHECK_EQ_INT(256, width);
        CHECK_EQ_INT(256, height);

        CHECK_EQ_INT(ZVC_ERR_INVALID_DEVICE_INDEX, zvcGetDeviceChipCount((uint32_t)count));
        CHECK_LAST_ERROR("Invalid device index.");
        CHECK_EQ_INT(0, zvcGetVersion(text, sizeof(text)));
        CHECK(strlen(text) > 0);

        /* A DAC written through the API reads back from the device. */
        CHECK_EQ_INT(0, zvcSetDAC((uint32_t)mpx2, 0, 1, (uint16_t)(100 + i)));
        CHECK_EQ_INT(0, zvcGetDAC((uint32_t)mpx2, 0, 1, &dac));
        CHECK_EQ_INT(100 + i, dac);
        CHECK_EQ_INT(-1005, zvcGetDAC((uint32_t)mpx2, 0, 1, NULL));
        CHECK_LAST_ERROR("Value pointer is NULL.");

        /* An event callback registered through the API and removed again. */
        CHECK_EQ_INT(0, zvcRegisterAcqEvent((uint32_t)mpx2, "AcqFinished", onEvent, 77));
        CHECK_EQ_INT(0, zvcUnregisterAcqEvent((uint32_t)mpx2, "AcqFinished", onEvent, 77));
        CHECK_EQ_INT(ZVC_ERR_WRONG_DEVICE, zvcRegisterAcqEvent((uint32_t)mpx2, "NoSuchEvent", onEvent, 77));

        CHECK_EQ_INT(0, zvcExit());
        CHECK_EQ_INT(ZVC_ERR_NOT_INITIALIZED, zvcGetDevicesCount());

        /* One line per call while the call log is on, none while it is off. */
        snprintf(path, sizeof(path), "%s/log.log", logs);
        log = readText(path);
        CHECK(log != NULL);
        if (log) {
            snprintf(text, sizeof(text), "zvcGetDAC(deviceIndex=%d, chipIndex=0, dacIndex=1, value=", mpx2);
            CHECK_EQ_INT(i == 1, strstr(log, text) != NULL);
            CHECK_EQ_INT(i == 1, strstr(log, "zvcInitialize (argc=3)") != NULL);
            CHECK_EQ_INT(i == 1, strstr(log, "zvcGetDevicesCount: 2") != NULL);
            snprintf(text, sizeof(text), "zvcSetDAC(deviceIndex=%d, chipIndex=0, dacIndex=1, value=101)", mpx2);
            CHECK_EQ_INT(i == 1, strstr(log, text) != NULL);
            CHECK_EQ_INT(i == 1, strstr(log, "zvcExit") != NULL);
            /* zvcGetDeviceInfo writes no line. */
            CHECK(strstr(log, "zvcGetDeviceInfo") == NULL);
            free(log);
        }
    }
    CHECK_EQ_INT(0, zvcExit());

    snprintf(command, sizeof(command), "rm -rf '%s'", dir);
    if (system(command) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
