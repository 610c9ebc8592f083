// Linked into every test program: the program's settings in user scope (the remembered
// folders of the file dialogs, say) go to a configuration folder of this process alone, never
// to the user's own nor to one that tests running at the same time share. A test that sets
// XDG_CONFIG_HOME itself still does so afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct OwnConfigHome {
    OwnConfigHome()
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvtest_config_XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        dir = pattern;
        owner = getpid();
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~OwnConfigHome()
    {
        // A forked child that ends with exit() leaves the folder to its parent.
        if (dir.empty() || getpid() != owner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    pid_t owner = 0;
};

OwnConfigHome ownConfigHome;

} // namespace
