// The check for operating-system FTDI serial drivers that hold the converters the detector
// libraries need. Where such a driver is a loadable kernel extension (macOS), the check asks
// the user whether to unload it; elsewhere libftdi detaches the kernel driver by itself and
// the library does nothing at open.
//
// Every command goes through a probe layer so that tests can give the outputs a system would.
#pragma once

#include <string>

namespace HwSerialprobe {

// Runs one fixed command line and returns what it printed.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::string run(const std::string& command) = 0;
};

// The system shell: standard output read back in pieces of up to 127 characters; "ERROR"
// when the shell cannot be started.
std::string exec(const std::string& command);

class ShellRunner final : public CommandRunner {
public:
    std::string run(const std::string& command) override { return exec(command); }
};

// Queries both drivers; when either is loaded, asks the user and, on "Unload", unloads the
// loaded ones (Apple's first). All command lines are fixed texts.
void checkAppleDriverAndRemove(CommandRunner& runner);

// What open runs on this system: the check above on macOS, nothing elsewhere.
void checkAtOpen();

} // namespace HwSerialprobe
