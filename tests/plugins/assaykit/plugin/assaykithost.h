// What the plug-in's tests on the core of eqhost.h share: the device set the process runs with
// (ZV_HOST_DEVICES), the skip of tests meant for another set, the plug-in's script interface
// and the core's device of a name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "eqhost.h"
#include "iassaykit.h"
#include "zv/IZvPlugin.h"

namespace assaykittest {

inline std::string hostDevices()
{
    const char* set = getenv("ZV_HOST_DEVICES");
    return set ? set : "";
}

// Skips the test unless the core runs with that device set.
#define REQUIRE_DEVICES(set)                                                                      \
    do {                                                                                          \
        if (assaykittest::hostDevices() != (set))                                                 \
            GTEST_SKIP() << "runs with ZV_HOST_DEVICES=" << (set) << " in a process of its own";  \
        ASSERT_NE(eqtest::core(), nullptr);                                                       \
    } while (0)

inline IAssaykit* api()
{
    zv::IZarvo* core = eqtest::core();
    zv::IPlugin* plugin = core ? core->plugin("assaykit") : nullptr;
    zv::IObject* object = plugin ? plugin->privateInterface() : nullptr;
    return object && object->getObjectID() == IAssaykit::OBJECT_ID ? static_cast<IAssaykit*>(object) : nullptr;
}

// The first device of the core whose full name begins with prefix, or null.
inline zv::IDev* deviceNamed(const std::string& prefix)
{
    for (zv::IDev* d : eqtest::devices())
        if (d->fullName().rfind(prefix, 0) == 0)
            return d;
    return nullptr;
}

} // namespace assaykittest
