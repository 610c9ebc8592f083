// DAC counts and DAC indices of Medipix2-family chips. The DAC values of a chip sit one after
// another in this order, chips in order, in every DAC array that the Medipix2 devices and
// their readout streams exchange.
#pragma once

// DACs per chip: Medipix2 MXR and Timepix.
#define ZV_MXR_DAC_COUNT 15
#define ZV_TPX_DAC_COUNT 14

// Timepix DAC indices. An MXR chip shares indices 0-4 ("IKrum", "Disc", "Preamp",
// "BuffAnalogA", "BuffAnalogB") and 6-7 ("THL", "THLCoarse"); its 5 is "DelayN" instead of
// "Hist", and "THH", "THHCoarse" at 8-9 push "FBK" to "RefLVDS" one index up (10-14).
#define ZV_TPX_IKRUM      0
#define ZV_TPX_DISC       1
#define ZV_TPX_PREAMP     2
#define ZV_TPX_BUFFA      3
#define ZV_TPX_BUFFB      4
#define ZV_TPX_HIST       5
#define ZV_TPX_THLFINE    6
#define ZV_TPX_THLCOARSE  7
#define ZV_TPX_VCAS       8
#define ZV_TPX_FBK        9
#define ZV_TPX_GND        10
#define ZV_TPX_THS        11
#define ZV_TPX_BIASLVDS   12
#define ZV_TPX_REFLVDS    13
