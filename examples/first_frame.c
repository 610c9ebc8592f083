/* Lists the devices and measures one 0.1 s frame on the first Medipix2/Timepix detector. */
#include <stdio.h>
#include "zv/zvcapi.h"

int main(int argc, char** argv)
{
    static int16_t frame[2048 * 2048]; /* room for 2048 x 2048 pixels */
    char text[256];
    int detector = -1;
    if (zvcInitialize((uint32_t)argc, argv) != 0) /* "zarvo.ini" beside zvcore.so, or -i <file> */
        return 1;
    for (int i = 0; i < zvcGetDevicesCount(); ++i) {
        zvcGetDeviceName(i, text, sizeof text);
        printf("device %d: %s\n", i, text);
        if (detector < 0 && zvcGetDeviceInfo(i, NULL) == ZV_DEVTYPE_MPX2)
            detector = i;
    }
    uint32_t size = sizeof frame / sizeof frame[0]; /* in: room; out: words copied, one per pixel */
    if (detector < 0) {
        puts("no Medipix2/Timepix detector");
    } else if (zvcMeasureSingleFrame(detector, 0.1, frame, &size, 0) == 0) {
        long long sum = 0;
        for (uint32_t i = 0; i < size; ++i)
            sum += frame[i];
        printf("frame of %u pixels, sum %lld\n", size, sum);
    } else if (zvcGetLastError(text, sizeof text) == 0) {
        printf("no frame: %s\n", text);
    }
    return zvcExit();
}
