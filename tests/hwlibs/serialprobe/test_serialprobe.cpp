// The FTDI driver check against scripted command outputs, and the library module as a host
// loads it: no devices, the check a no-op at open here, and the stub table.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driverprobe.h"
#include "zv/IHwLib.h"

namespace {

// Answers each command with the output given for the first key it contains; records them.
class ScriptedRunner final : public HwSerialprobe::CommandRunner {
public:
    std::map<std::string, std::string> outputs;
    std::vector<std::string> commands;
    std::string run(const std::string& command) override
    {
        commands.push_back(command);
        for (const auto& [key, out] : outputs)
            if (command.find(key) != std::string::npos)
                return out;
        return "";
    }
    // "query apple", "dialog", "unload ftdi"... for each command run.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const std::string& c : commands) {
            const bool apple = c.find("AppleUSBFTDI") != std::string::npos;
            if (c.find("kextstat") == 0)
                out.push_back(apple ? "query apple" : "query ftdi");
            else if (c.find("display dialog") != std::string::npos)
                out.push_back("dialog");
            else if (c.find("kextunload -b") != std::string::npos)
                out.push_back(apple ? "unload apple" : "unload ftdi");
            else
                out.push_back("other: " + c);
        }
        return out;
    }
};

struct Case {
    const char* name;
    const char* appleOut;
    const char* ftdiOut;
    const char* dialogOut;
    std::vector<std::string> steps;
};

TEST(SerialProbe, DriverCheckCases)
{
    const std::string appleLine = "  123    0 0xffffff7f 0x7000 0x7000 com.apple.driver.AppleUSBFTDI (6.0.0)\n";
    const std::string ftdiLine = "  124    0 0xffffff7f 0x7000 0x7000 com.FTDI.driver.FTDIUSBSerialDriver (2.4.2)\n";
    const Case cases[] = {
        {"neither loaded", "", "", "button returned:Unload", {"query apple", "query ftdi"}},
        {"shell failed", "ERROR", "ERROR", "button returned:Unload", {"query apple", "query ftdi"}},
        {"only ftdi, unload", "", ftdiLine.c_str(), "button returned:Unload\n",
         {"query apple", "query ftdi", "dialog", "unload ftdi"}},
        {"both, unload", appleLine.c_str(), ftdiLine.c_str(), "button returned:Unload\n",
         {"query apple", "query ftdi", "dialog", "unload apple", "unload ftdi"}},
        {"apple, cancel", appleLine.c_str(), "", "button returned:Cancel\n", {"query apple", "query ftdi", "dialog"}},
        {"apple, dialog closed", appleLine.c_str(), "", "", {"query apple", "query ftdi", "dialog"}},
    };
    for (const Case& c : cases) {
        ScriptedRunner runner;
        runner.outputs = {{"grep AppleUSBFTDI", c.appleOut},
                          {"grep FTDIUSBSerialDriver", c.ftdiOut},
                          {"display dialog", c.dialogOut}};
        HwSerialprobe::checkAppleDriverAndRemove(runner);
        EXPECT_EQ(runner.steps(), c.steps) << c.name;
    }
}

TEST(SerialProbe, DialogAndUnloadTexts)
{
    ScriptedRunner runner;
    runner.outputs = {{"grep AppleUSBFTDI", "AppleUSBFTDI"}, {"display dialog", "Unload"}};
    HwSerialprobe::checkAppleDriverAndRemove(runner);
    ASSERT_EQ(runner.commands.size(), 4u);
    const std::string& dialog = runner.commands[2];
    for (const char* part : {"In order to access Medipix devices the Apple driver has to be unloaded. Do you want to "
                             "unload it ?",
                             "Unload Apple Driver", "\"Unload\"", "\"Cancel\"", "icon 2", "System Events"})
        EXPECT_NE(dialog.find(part), std::string::npos) << part;
    EXPECT_NE(runner.commands[3].find("kextunload -b com.apple.driver.AppleUSBFTDI 2>/dev/null"), std::string::npos);
    EXPECT_NE(runner.commands[3].find("administrator privileges"), std::string::npos);
}

TEST(SerialProbe, ExecReadsOutputInPieces)
{
    // More than one 127-character piece, and several lines.
    const std::string line(300, 'x');
    EXPECT_EQ(HwSerialprobe::exec("printf '" + line + "\\nab\\n'"), line + "\nab\n");
    EXPECT_EQ(HwSerialprobe::exec("true"), "");
}

typedef void* (*GetTableFunc)();

TEST(SerialProbe, ModuleOffersNoDevicesAndExportsStubTable)
{
    void* handle = dlopen(ZV_SERIALPROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getLib = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    auto getTable = reinterpret_cast<GetTableFunc>(dlsym(handle, "getMpx2Interface"));
    ASSERT_NE(getLib, nullptr);
    ASSERT_NE(getTable, nullptr);

    zv::IHwLib* lib = getLib();
    EXPECT_EQ(lib->open(nullptr), 0);
    zv::PtrList<zv::IHwDev*> devices;
    EXPECT_EQ(lib->deviceList(&devices), 0);
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_EQ(lib->refreshDevices(), 0);
    EXPECT_EQ(lib->parameters(), nullptr);
    EXPECT_EQ(lib->close(), 0);

    void** table = static_cast<void**>(getTable());
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 29; ++i)
        EXPECT_NE(table[i], nullptr) << "entry " << i;

    int indexes[4] = {7, 7, 7, 7};
    int count = 4;
    EXPECT_EQ(reinterpret_cast<int (*)(int*, int*)>(table[0])(indexes, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(indexes[0], 7);
    double time = 3.5;
    EXPECT_EQ(reinterpret_cast<int (*)(int, double*)>(table[18])(0, &time), 0);
    EXPECT_EQ(time, 3.5);
    EXPECT_EQ(reinterpret_cast<int (*)(int, double, double, uint32_t)>(table[22])(0, 1.0, 2.0, 3), -1);
    EXPECT_STREQ(reinterpret_cast<const char* (*)()>(table[24])(), "");
    EXPECT_STREQ(reinterpret_cast<const char* (*)(int)>(table[25])(0), "");
    uint32_t size = 8;
    EXPECT_EQ(reinterpret_cast<int (*)(int, uint8_t*, uint32_t*)>(table[27])(0, nullptr, &size), -1);
    EXPECT_EQ(reinterpret_cast<int (*)(int, uint8_t*, uint32_t)>(table[28])(0, nullptr, 0), -1);
    dlclose(handle);
}

} // namespace
