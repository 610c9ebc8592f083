// The interpreter host inside a library loaded with its own symbol scope (as the core loads
// plug-ins), in a process that links no libpython: extension modules of the standard
// library still find the interpreter's symbols.
#include <gtest/gtest.h>

#include <dlfcn.h>

TEST(HostLibrary, ExtensionModulesLoadFromALocalPlugin)
{
    void* lib = dlopen(ZV_HOSTPROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto run = reinterpret_cast<int (*)(const char*, const char*, char*, int)>(dlsym(lib, "probeRun"));
    ASSERT_NE(run, nullptr);
    char message[4096];
    EXPECT_EQ(run(ZV_PYTHON_HOME, "import _bz2, _json, _struct\nassert _bz2.__file__.endswith('.so')", message,
                  sizeof message),
              0)
        << message;
}
