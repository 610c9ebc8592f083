/*
 * Looks for loaded FTDI kernel extensions by running shell commands and searching their printed
 * output. checkAtOpen passes a ShellRunner to checkAppleDriverAndRemove on macOS, and each command
 * then goes through exec. Decisions rest on the text alone, not on exit codes.
 */
#include "driverprobe.h"

#include <cstdio>

namespace HwSerialprobe {

namespace {

const char* const kAppleQuery = "kextstat | grep AppleUSBFTDI";
const char* const kFtdiQuery = "kextstat | grep FTDIUSBSerialDriver";
const char* const kDialog =
    "osascript -e 'tell application \"System Events\" to display dialog \"In order to access Medipix devices "
    "the Apple driver has to be unloaded. Do you want to unload it ?\" with icon 2 with title \"Unload Apple "
    "Driver\" buttons {\"Unload\", \"Cancel\"}'";
const char* const kAppleUnload = "osascript -e 'do shell script \"kextunload -b com.apple.driver.AppleUSBFTDI "
                                 "2>/dev/null\" with administrator privileges'";
const char* const kFtdiUnload = "osascript -e 'do shell script \"kextunload -b com.FTDI.driver.FTDIUSBSerialDriver "
                                "2>/dev/null\" with administrator privileges'";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

} // namespace

std::string exec(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "ERROR";
    std::string out;
    char piece[128];
    // Appending the pieces rejoins lines longer than the buffer.
    while (fgets(piece, sizeof piece, pipe))
        out += piece;
    pclose(pipe);
    return out;
}

void checkAppleDriverAndRemove(CommandRunner& runner)
{
    // The "ERROR" text from exec contains neither "FTDI" nor "Unload", so a shell that can't start
    // counts as no driver here and as a refusal at the dialog.
    const bool apple = contains(runner.run(kAppleQuery), "FTDI");
    const bool ftdi = contains(runner.run(kFtdiQuery), "FTDI");
    if (!apple && !ftdi)
        return;
    // osascript prints the name of the pressed button. Cancel is reported as an error instead, so
    // standard output lacks the word and nothing is unloaded.
    if (!contains(runner.run(kDialog), "Unload"))
        return;
    if (apple)
        runner.run(kAppleUnload);
    if (ftdi)
        runner.run(kFtdiUnload);
}

void checkAtOpen()
{
#ifdef __APPLE__
    ShellRunner shell;
    checkAppleDriverAndRemove(shell);
#endif
}

} // namespace HwSerialprobe
