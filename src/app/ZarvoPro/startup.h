// The parts of the program's start that need no Qt: options, the installation directory,
// the single-instance lock and the signal handlers.
#pragma once

#include <string>

namespace ZarvoPro {

// The single-instance lock file; created when missing, never written or removed.
constexpr const char* LOCK_FILE_PATH = "/tmp/zvpro.lock";

// False when "--allow-multiple-instances" comes before any "--console" or "console".
bool lockWanted(int argc, char** argv);

// The executable file as the kernel knows it (links resolved), or "" when it cannot tell.
std::string executablePath();

// The installation directory of an executable: its own directory when it holds "zvcore.so",
// else the directory two levels above the file when that holds it, else the one four levels
// above. "" for an empty path.
std::string applicationDirectory(const std::string& executable);

// Opens the lock file for reading and writing, creating it (mode 0666 before the umask);
// read-only when it exists but may not be written (another user's file): flock works on
// either. Never follows a symbolic link; the descriptor is closed on exec. -1 on failure.
int openLockFile(const char* path);

// SIGSEGV and SIGFPE go to crashSignalHandler (once: the handler is reset on entry); SIGINT,
// SIGTERM and SIGHUP to interruptSignalHandler, which wakes interruptFd().
void installSignalHandlers();
// The read end of the pipe that SIGINT, SIGTERM and SIGHUP write a byte into; -1 before
// installSignalHandlers.
int interruptFd();
void crashSignalHandler(int signal);
void interruptSignalHandler(int signal);

// Where a crash writes its trace: logsDir + "/crash_<time>.log". Until a directory is given
// (no core loaded) a crash writes no file. Called again whenever the core's logs directory
// may have moved; any thread.
void prepareCrashLog(const char* logsDir);
// The crash log's file name for a time, as the handler forms it ("crash_250307_090502.log"
// for 7 March 2025 09:05:02 local time). Exposed for the tests; async-signal-safe.
void crashLogName(long long localSeconds, char* out, unsigned outSize);

} // namespace ZarvoPro
