// Error codes of the core: operations return 0 or one of these.
#pragma once

#define ZV_OK                       0
#define ZV_ERR_EVENT_EXISTS         -1001
#define ZV_ERR_EVENT_UNKNOWN        -1002
#define ZV_ERR_LISTENER_UNKNOWN     -1003
#define ZV_ERR_BUFFER_SMALL         -1004
#define ZV_ERR_INVALID_ARG          -1005
#define ZV_ERR_EMPTY                -1006
#define ZV_ERR_ABORTED              -1007
#define ZV_ERR_ACQ_FAILED           -1008
#define ZV_ERR_READ_DATA            -1009
#define ZV_ERR_OPEN_FILE            -1010
#define ZV_ERR_READ_FILE            -1011
#define ZV_ERR_WRITE_FILE           -1012
#define ZV_ERR_FILE_FORMAT          -1013
#define ZV_ERR_SEEK_FILE            -1014
#define ZV_ERR_NO_MEMORY            -1015
#define ZV_ERR_METADATA_NOT_FOUND   -1016
#define ZV_ERR_BAD_BIN_SETTINGS     -1017
#define ZV_ERR_OPERATION_FAILED     -1018
#define ZV_ERR_ALREADY_LOCKED       -1019
#define ZV_ERR_PLUGIN_INIT          -1021
#define ZV_ERR_MENU_EXISTS          -1022
#define ZV_ERR_WRONG_TYPE           -1023
#define ZV_ERR_DEVICE_BUSY          -1024
#define ZV_ERR_NOT_OWNER            -1025
#define ZV_ERR_NOT_SUPPORTED        -1026
#define ZV_ERR_NOT_FOUND            -1027
#define ZV_ERR_ALREADY_EXISTS       -1028
#define ZV_ERR_HW_FAILED            -1030
#define ZV_ERR_NO_DATA              -1031
#define ZV_ERR_UNKNOWN_FILE_TYPE    -1033
#define ZV_ERR_FILE_TYPE_DETECT     -1034
#define ZV_ERR_BUFFER_FULL          -1035
#define ZV_ERR_CORRUPT_DATA         -1038
#define ZV_ERR_OLD_CONFIG           -1041 // a configuration in a form too old to load
#define ZV_ERR_INI_NOT_FOUND        -1042

// Network readout control connection (small codes of its own, kept by its callers).
#define ZV_ERR_MARLO_OPEN           -100  // the connection cannot be made
#define ZV_ERR_MARLO_SEND           -101  // no connection, or sending failed
#define ZV_ERR_MARLO_RECV           -102  // no connection (commands), sending or receiving failed
#define ZV_ERR_MARLO_REPLY          -103  // bad echo or status; FPGA not configured
#define ZV_ERR_MARLO_ARG            -104  // register number above 127; no path; no buffer
#define ZV_ERR_MARLO_REOPEN         -105  // the bitstream file cannot be reopened
#define ZV_ERR_MARLO_TIMEOUT        -106  // FPGA or flash not ready within the time-out
#define ZV_ERR_MARLO_NO_FILE        -107  // the bitstream file does not exist
#define ZV_ERR_MARLO_BAD_FILE       -108  // bitstream file cannot be opened, sized or parsed
