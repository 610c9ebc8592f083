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
#define ZV_ERR_DEVICE_BUSY          -1024
#define ZV_ERR_NOT_SUPPORTED        -1026
#define ZV_ERR_NOT_FOUND            -1027
#define ZV_ERR_ALREADY_EXISTS       -1028
#define ZV_ERR_NO_DATA              -1031
#define ZV_ERR_UNKNOWN_FILE_TYPE    -1033
#define ZV_ERR_FILE_TYPE_DETECT     -1034
#define ZV_ERR_INI_NOT_FOUND        -1042
