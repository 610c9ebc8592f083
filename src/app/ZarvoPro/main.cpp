/*
 * Passes the command line to runZarvoPro, whose result becomes the exit status.
 */
#include "zarvopro.h"

int main(int argc, char** argv)
{
    return ZarvoPro::runZarvoPro(argc, argv);
}
