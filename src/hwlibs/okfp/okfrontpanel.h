/*
 * Board-access kit of the FPGA readout boards: our own `libokFrontPanel.so`.
 *
 * The FPGA-board hardware library reaches its boards only through the C calls declared here.
 * This library serves no USB hardware: without a simulator it lists no boards. Boards are
 * simulated by `libokfpsim.so` (okfpsim.h): C++ tests declare them there, and any process
 * (the core loading the hardware library, for instance) gets them from the JSON file named by
 * the environment variable ZV_FP_SIM_BOARDS, read once at the first call. With
 * ZV_FP_SIM_TRACE naming a file, every call below is appended to that file as one line.
 *
 * Handles and threads: a handle is made by okFrontPanel_Construct and released by
 * okFrontPanel_Destruct (which closes its board). Calls on one handle are serialised by the
 * caller; different handles may be used from different threads. A board is open in at most
 * one handle at a time: OpenBySerial on a board that another handle holds fails.
 *
 * Results: 0 (or a byte count) on success, one of the OKFP_* codes below on failure.
 *
 * ---------------------------------------------------------------------------------------
 * Boards file (ZV_FP_SIM_BOARDS), UTF-8 JSON:
 *
 *   {
 *     "libraryLoads": true,             okFrontPanelDLL_LoadLib succeeds (default true)
 *     "boards": [ {                     boards in the order the kit lists them
 *       "serial": "1829000ABC",         required, non-empty; texts longer than the kit's
 *       "deviceId": "Elvask TPW: 0042",   fields (10 and 32 characters) are handed out
 *                                          unterminated, as a faulty board would
 *       "family": "tpxusb3",            board model: "generic" (default), "tpxusb3", "mtp"
 *                                          (okfpsim.h), "tpx2" (tpx2model.h), "mpx3" (mpx3model.h)
 *       "usbSpeed": 3,                  3 = USB 3 super speed (default 3)
 *       "deviceVersion": [1, 4],        major and minor device version (default [1, 0])
 *       "firmwareWord": "0x12310825",   wire-out 0x20 (number or "0x..." text, default 0)
 *       "openable": true,               OpenBySerial succeeds (default true)
 *       "frontPanelEnabled": true,      the design in the FPGA answers the protocol before any
 *                                          ConfigureFPGA (default true)
 *       "wireOuts": {"0x21": 5},        initial wire-out values
 *       "registers": {"0x06000000": 12},  initial register values (full 32-bit addresses)
 *       "output": "55010203...",        hex bytes waiting in the output FIFO (pipe-out 0xA0)
 *       "stuckFifoWords": 25,           the output FIFO reports this many words for ever
 *       "flashSize": 1048576,           kit flash (FlashRead/FlashWrite), default 1 MiB,
 *       "flash": "4942...",               hex contents from address 0
 *       "spiFlashSize": 1048576,        the board's serial flash behind SPI peripheral 3,
 *       "spiFlash": "49424d44...",        hex contents from address 0
 *       "adc": {"14": 2048},            12-bit ADC readings by channel (SPI peripheral 3)
 *       "faults": [ {                   faults by call kind (okfpsim.h, FaultKind names)
 *         "call": "readPipe",           the kind: "open", "configure", "enable", "info",
 *                                          "reset", "setWireIn", "updateWireIns",
 *                                          "updateWireOuts", "getWireOut", "writeRegister",
 *                                          "readRegister", "writePipe", "readPipe",
 *                                          "flashRead", "flashWrite", "flashErase", "any"
 *         "code": -1,                   the call fails with this code (default -1)
 *         "count": 512,                 pipes only: move this many bytes and report them
 *                                          (0 = zero count) instead of failing
 *         "stallMs": 200,               wait this long (at most the handle's time-out), then
 *                                          fail with OKFP_TIMEOUT
 *         "vanish": true,               the board is unplugged by this call, which fails
 *         "after": 3,                   calls of this kind that pass first (default 0)
 *         "times": 1                    calls it hits, -1 for all later ones (default 1)
 *       } ]
 *     } ]
 *   }
 *
 * At most 64 boards, and at most 256 MiB of flash, serial flash and output bytes together.
 * Numbers may be written as JSON numbers or "0x" texts. Unknown keys, wrong types, values out
 * of range, bad hex and duplicate serials reject the whole file: no board is served, and the
 * reason is written to standard error and kept (okfpsim::Registry::lastError).
 *
 * ---------------------------------------------------------------------------------------
 * Trace file (ZV_FP_SIM_TRACE), one line per call, appended, fields separated by one blank:
 *
 *   <call> <serial> <endpoint-or-address> <value> <length> <result>
 *
 *   call     the function name without "okFrontPanel_" (e.g. WriteRegister, ReadFromBlockPipeOut)
 *   serial   the serial of the handle's open board, or the serial asked for; "-" when none
 *   endpoint-or-address   "0x%02X" endpoint, "0x%08X" register or flash address, the list
 *            index (GetDeviceListSerial), the bitfile path (ConfigureFPGA), or "-"
 *   value    "0x%08X" value written or read, "0x%08X/0x%08X" value and mask (SetWireInValue),
 *            the time-out in ms (SetTimeout), or "-"
 *   length   decimal byte count of a pipe or flash transfer, or "-"
 *   result   decimal result of the call ("-" for calls without one)
 *
 *   WriteRegister 1829000ABC 0x02000001 0x06021C00 - 0
 *   ReadFromBlockPipeOut 1829000ABC 0xA0 - 1024 1024
 */
#ifndef ZV_OKFRONTPANEL_H
#define ZV_OKFRONTPANEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OKFP_API __attribute__((visibility("default")))

/* Result codes. */
#define OKFP_NO_ERROR 0
#define OKFP_FAILED (-1)          /* a transfer failed (the board is gone or does not answer) */
#define OKFP_TIMEOUT (-2)         /* the board did not answer within the handle's time-out */
#define OKFP_NOT_OPEN (-3)        /* the handle holds no board */
#define OKFP_BAD_ARGUMENT (-4)    /* null buffer, address or length outside the memory */
#define OKFP_FILE_ERROR (-5)      /* the bitfile cannot be read */
#define OKFP_BAD_BITFILE (-6)     /* the FPGA did not accept the bitfile */
#define OKFP_BAD_ENDPOINT (-7)    /* endpoint outside the range of its kind */
#define OKFP_BAD_BLOCK_SIZE (-8)  /* block size 0 or a length that is not whole blocks */

/* Field sizes of the texts the kit hands out. A text that fills its field has no NUL. */
#define OKFP_SERIAL_BUFFER 11     /* GetDeviceListSerial writes at most this many bytes */
#define OKFP_DEVICE_ID_BUFFER 33  /* GetDeviceID writes at most this many bytes */
#define OKFP_VERSION_BUFFER 32    /* each text of okFrontPanelDLL_GetVersion */

/* Device information record: 284 bytes; callers pass sizeof(okTDeviceInfo). */
typedef struct okTDeviceInfo {
    char deviceID[OKFP_DEVICE_ID_BUFFER]; /* offset 0 */
    char serialNumber[OKFP_SERIAL_BUFFER]; /* offset 33 */
    char reserved0[4];                    /* offset 44 */
    int32_t usbSpeed;                     /* offset 48: 3 = USB 3 super speed */
    int32_t deviceMajorVersion;           /* offset 52 */
    int32_t deviceMinorVersion;           /* offset 56 */
    int32_t wireWidth;                    /* offset 60: bits of a wire (32) */
    int32_t blockSizeMin;                 /* offset 64: smallest pipe block (16) */
    int32_t blockSizeMax;                 /* offset 68: largest pipe block (16384) */
    char reserved1[212];                  /* offset 72 */
} okTDeviceInfo;

typedef struct okFrontPanelHandle* okFrontPanel_HANDLE;

/* Library. LoadLib returns 1 when the kit can be used, else 0; the path is ignored.
   GetVersion writes the kit's build date and time, each at most OKFP_VERSION_BUFFER bytes. */
OKFP_API int okFrontPanelDLL_LoadLib(const char* path);
OKFP_API void okFrontPanelDLL_GetVersion(char* date, char* time);

/* Handles and listing. GetDeviceCount: attached boards. GetDeviceListSerial: the serial of
   board `index` (0 .. count-1) into `serial`, at most OKFP_SERIAL_BUFFER bytes; an index out of
   range gives an empty text. */
OKFP_API okFrontPanel_HANDLE okFrontPanel_Construct(void);
OKFP_API void okFrontPanel_Destruct(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE handle);
OKFP_API void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE handle, int index, char* serial);

/* Opening. OpenBySerial: 0 when the board is now open in this handle (a handle that holds a
   board closes it first). GetDeviceInfoWithSize fills `size` bytes (at least 284). */
OKFP_API int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE handle, const char* serial);
OKFP_API int okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE handle, okTDeviceInfo* info,
                                                unsigned size);
OKFP_API void okFrontPanel_Close(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_IsOpen(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE handle, const char* bitfile);
OKFP_API int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE handle);
OKFP_API void okFrontPanel_SetTimeout(okFrontPanel_HANDLE handle, int timeoutMs);
OKFP_API void okFrontPanel_GetDeviceID(okFrontPanel_HANDLE handle, char* deviceId);
OKFP_API void okFrontPanel_SetDeviceID(okFrontPanel_HANDLE handle, const char* deviceId);

/* Wires (wire-ins 0x00-0x1F, wire-outs 0x20-0x3F). A wire-in value reaches the board at the
   next UpdateWireIns; GetWireOutValue returns the value of the last UpdateWireOuts. */
OKFP_API int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE handle, int endpoint, uint32_t value,
                                         uint32_t mask);
OKFP_API int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE handle);
OKFP_API int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE handle);
OKFP_API uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE handle, int endpoint);

/* 32-bit register bridge. */
OKFP_API int okFrontPanel_WriteRegister(okFrontPanel_HANDLE handle, uint32_t address, uint32_t value);
OKFP_API int okFrontPanel_ReadRegister(okFrontPanel_HANDLE handle, uint32_t address, uint32_t* value);

/* Block pipes (pipe-ins 0x80-0x9F, pipe-outs 0xA0-0xBF): `length` is a whole number of
   blocks of `blockSize` bytes; the result is the byte count moved or a code. */
OKFP_API long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE handle, int endpoint, int blockSize,
                                              long length, const unsigned char* data);
OKFP_API long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE handle, int endpoint,
                                                int blockSize, long length, unsigned char* data);

/* Kit flash: bytes at `address`; erasing sets a 64 KiB sector to 0xFF. 0 or a code. */
OKFP_API int okFrontPanel_FlashRead(okFrontPanel_HANDLE handle, uint32_t address, uint32_t length,
                                    unsigned char* data);
OKFP_API int okFrontPanel_FlashWrite(okFrontPanel_HANDLE handle, uint32_t address, uint32_t length,
                                     const unsigned char* data);
OKFP_API int okFrontPanel_FlashEraseSector(okFrontPanel_HANDLE handle, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif
