// The graphical program: takes the single-instance lock, starts the Qt application and the
// GUI services, loads the core on a loader thread while the event loop runs, and shuts the
// core down when the loop has ended.
#pragma once

namespace ZarvoPro {

// The whole program; returns its exit code: 1 when the lock is refused or the core cannot
// be loaded or started, else what the event loop returns. argc may shrink: the Qt
// application removes its own options.
int runZarvoPro(int& argc, char** argv);
// The same with the single-instance lock taken on lockPath instead of the machine-wide file,
// for test programs that must not meet an instance the user keeps open.
int runZarvoPro(int& argc, char** argv, const char* lockPath);

} // namespace ZarvoPro
