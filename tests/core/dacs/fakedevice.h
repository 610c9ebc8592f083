// Stub devices for the DAC sets: public fields, sensible defaults, every call recorded. Each
// family's raw write can be made to fail for chosen DACs. Also the loading of a set's own
// values, some of them changed, through each form a set loads from.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dacs/dacsowner.h"
#include "dacs/mpx3dacs.h"
#include "settings/McfFile.h"
#include "settings/SettingsMem.h"
#include "settings/SettingsXml.h"
#include "zverrors.h"

namespace dacstest {

struct Logged {
    int code;
    std::string text;
};

struct AnalogCall {
    unsigned index;
    unsigned chip;
    bool restore;
};

template <class Owner>
class FakeOwner : public Owner {
public:
    explicit FakeOwner(uint32_t chipCount = 1) : chips(chipCount)
    {
        for (uint32_t c = 0; c < chipCount; ++c) {
            char id[32];
            std::snprintf(id, sizeof(id), "K%02u_W0042", c);
            ids.emplace_back(id);
            positive.push_back(true);
        }
    }

    bool isBusy() override { return busy; }
    int lockDevice() override
    {
        if (lockHeldElsewhere)
            return ZV_ERR_DEVICE_BUSY;
        ++locks;
        return 0;
    }
    int unlockDevice(bool force) override
    {
        ++unlocks;
        lastUnlockForced = force;
        return 0;
    }
    int registerEvent(const char* name, zv::DevEventFunc listener, long user) override
    {
        listeners.push_back({name, listener, user});
        return 0;
    }
    int unregisterEvent(const char* name, zv::DevEventFunc listener, long user) override
    {
        for (auto it = listeners.begin(); it != listeners.end(); ++it) {
            if (it->name == name && it->func == listener && it->user == user) {
                listeners.erase(it);
                return 0;
            }
        }
        return ZV_ERR_LISTENER_UNKNOWN;
    }
    int logErrorV(int code, const char* format, va_list args) override
    {
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        errors.push_back({code, text});
        return code;
    }
    uint32_t chipCount() override { return chips; }
    int chipIDsList(zv::IStrList* list) override
    {
        for (const std::string& id : ids)
            list->add(id.c_str());
        return 0;
    }
    bool isPolarityPositive(int chip) override
    {
        if (chip < 0)
            chip = 0;
        return static_cast<size_t>(chip) < positive.size() ? positive[chip] : true;
    }
    int analogDac(unsigned dacIndex, unsigned chip, double* value, bool restore) override
    {
        analogCalls.push_back({dacIndex, chip, restore});
        if (static_cast<int>(analogCalls.size()) == failReadingNumber)
            return ZV_ERR_HW_FAILED;
        *value = readings.empty() ? 0.0 : readings[(analogCalls.size() - 1) % readings.size()];
        return 0;
    }

    // Fires a device event to the listeners registered for it, as the device would.
    void fire(const char* name, long value)
    {
        const auto copy = listeners;
        for (const auto& l : copy) {
            if (l.name == name)
                l.func(value, l.user);
        }
    }
    size_t listenerCount(const char* name) const
    {
        size_t n = 0;
        for (const auto& l : listeners)
            n += l.name == name;
        return n;
    }
    std::string lastError() const { return errors.empty() ? std::string() : errors.back().text; }

    struct Listener {
        std::string name;
        zv::DevEventFunc func;
        long user;
    };

    uint32_t chips;
    std::vector<std::string> ids;
    std::vector<bool> positive;
    bool busy = false;
    bool lockHeldElsewhere = false;
    int locks = 0;
    int unlocks = 0;
    bool lastUnlockForced = false;
    std::vector<Listener> listeners;
    std::vector<Logged> errors;
    std::vector<double> readings;
    // The reading with this number (from 1) fails; 0 never.
    int failReadingNumber = 0;
    std::vector<AnalogCall> analogCalls;
};

// One write of one chip DAC (Timepix3 and Timepix2).
struct DacWrite {
    uint32_t chip;
    uint32_t dac;
    uint16_t value;
    bool notify;
    bool operator==(const DacWrite& o) const
    {
        return chip == o.chip && dac == o.dac && value == o.value && notify == o.notify;
    }
};

template <class Owner>
class FakePerDac : public FakeOwner<Owner> {
public:
    using FakeOwner<Owner>::FakeOwner;
    int setDac(uint32_t chip, uint32_t dac, uint16_t value, bool notify) override
    {
        writes.push_back({chip, dac, value, notify});
        if (writeResult != 0)
            return writeResult;
        return failing.count({chip, dac}) ? ZV_ERR_HW_FAILED : 0;
    }
    std::vector<DacWrite> writes;
    // The answer to every write when not 0 (a device that refuses: busy, held, removed).
    int writeResult = 0;
    // (chip, DAC) pairs whose writes fail.
    std::set<std::pair<uint32_t, uint32_t>> failing;
};

using FakeTpx3 = FakePerDac<zv::Tpx3DacsOwner>;
using FakeTpx2 = FakePerDac<zv::Tpx2DacsOwner>;

// One write of every chip's values (Medipix2 and Medipix3).
struct ArrayWrite {
    std::vector<uint16_t> values;
    int chip;
};

class FakeMpx2 : public FakeOwner<zv::Mpx2DacsOwner> {
public:
    FakeMpx2(uint32_t chipCount, bool timepix) : FakeOwner(chipCount), timepix(timepix) {}
    bool isTimepix() override { return timepix; }
    int setDacsRaw(const uint16_t* values, size_t count, int chip) override
    {
        writes.push_back({std::vector<uint16_t>(values, values + count), chip});
        return static_cast<int>(writes.size()) >= answerFromWrite ? writeResult : 0;
    }
    int setExtDac(int code, int chip, double value) override
    {
        extDac.push_back({code, chip, value});
        return extDacResult;
    }
    struct ExtDac {
        int code;
        int chip;
        double value;
    };
    bool timepix;
    std::vector<ArrayWrite> writes;
    int writeResult = 0;
    // writeResult answers the writes from this one on (counted from 1 over writes); the ones
    // before it succeed.
    int answerFromWrite = 1;
    std::vector<ExtDac> extDac;
    int extDacResult = 0;
};

class FakeMpx3 : public FakeOwner<zv::Mpx3DacsOwner> {
public:
    using FakeOwner::FakeOwner;
    int setDacsFromMpx3Dacs(zv::Mpx3Dacs* dacs, const uint16_t* values, size_t count, int chip) override
    {
        // The device writes only its current set.
        if (current && dacs != current)
            return 0;
        writes.push_back({std::vector<uint16_t>(values, values + count), chip});
        writers.push_back(dacs);
        return writeResult;
    }
    int setExtDac(int index, int chip, double value) override
    {
        extDacCalls.push_back(index);
        (void)chip;
        (void)value;
        return extDacResult;
    }
    zv::Mpx3Dacs* current = nullptr;
    std::vector<ArrayWrite> writes;
    int writeResult = 0;
    std::vector<zv::Mpx3Dacs*> writers;
    std::vector<int> extDacCalls;
    int extDacResult = 0;
};

// A private directory for the files of one test, removed with it.
class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/zv_test_dacs.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        path = name;
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The forms a DAC set loads its values from.
enum class LoadForm { Settings, TextFile, McfFile, XmlFile };

// One value of a load: DAC dac of chip chip.
struct LoadValue {
    uint32_t chip;
    uint32_t dac;
    int32_t value;
};

// Loads into set what it holds now with changes applied, through form: a settings store, or a
// file of that form in dir. extra adds further items to a store or an XML file. The result of
// the load.
inline int loadChanged(zv::DacsIface& set, const std::vector<std::string>& ids, LoadForm form,
                       const std::vector<LoadValue>& changes, const ScratchDir& dir,
                       const std::function<void(zv::ISettings&)>& extra = {})
{
    zv::StrList nameList;
    set.namesList(&nameList);
    const std::vector<std::string> names = nameList.vect();
    auto valueOf = [&](uint32_t chip, uint32_t dac) {
        int32_t value = set.dac(dac, static_cast<int>(chip));
        for (const LoadValue& change : changes) {
            if (change.chip == chip && change.dac == dac)
                value = change.value;
        }
        return value;
    };
    auto fill = [&](const std::function<void(const char*, const char*, int32_t)>& put) {
        for (uint32_t c = 0; c < set.chips() && c < ids.size(); ++c) {
            for (uint32_t d = 0; d < names.size(); ++d)
                put(ids[c].c_str(), names[d].c_str(), valueOf(c, d));
        }
    };
    switch (form) {
    case LoadForm::Settings: {
        zv::SettingsMem store("");
        fill([&](const char* section, const char* key, int32_t value) { store.setInt(section, key, value); });
        if (extra)
            extra(store);
        return set.iface()->loadFromSettings(&store);
    }
    case LoadForm::TextFile: {
        std::string text;
        for (uint32_t c = 0; c < set.chips(); ++c) {
            text += "[Chip" + std::to_string(c) + "]\n";
            for (uint32_t d = 0; d < names.size(); ++d)
                text += names[d] + ":" + std::to_string(valueOf(c, d)) + "\n";
        }
        const std::string path = dir.file("load.dacs");
        writeFile(path, text);
        return set.iface()->loadFromFile(path.c_str());
    }
    case LoadForm::McfFile: {
        zv::McfFile file;
        fill([&](const char* section, const char* key, int32_t value) { file.setInt(section, key, value); });
        const std::string path = dir.file("load.mcf");
        if (file.saveToFile(path.c_str()) != 0)
            return 1;
        return set.iface()->loadFromFile(path.c_str());
    }
    case LoadForm::XmlFile: {
        const std::string path = dir.file("load.xml");
        std::filesystem::remove(path);
        zv::SettingsXml xml(path.c_str());
        fill([&](const char* section, const char* key, int32_t value) { xml.setInt(section, key, value); });
        if (extra)
            extra(xml);
        if (xml.save() != 0)
            return 1;
        return set.iface()->loadFromFile(path.c_str());
    }
    }
    return 1;
}

inline std::vector<uint16_t> valuesIn(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// A refused load: -1005 with text, no value changed and nothing written. Nothing the chips
// cannot take was left behind either: a following change of DAC dac of chip 0 is written
// without an error.
template <class Device>
void expectLoadRefused(zv::DacsIface& set, Device& device, const std::function<int()>& load, const std::string& text,
                       uint32_t dac)
{
    const std::vector<uint16_t> before = valuesIn(set);
    const size_t writes = device.writes.size();
    EXPECT_EQ(load(), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), text);
    EXPECT_EQ(valuesIn(set), before);
    EXPECT_EQ(device.writes.size(), writes);

    const size_t errors = device.errors.size();
    const int next = set.dac(dac, 0) == 1 ? 2 : 1;
    EXPECT_EQ(set.iface()->setDac(dac, 0, next), 0);
    EXPECT_EQ(set.dac(dac, 0), next);
    EXPECT_EQ(device.errors.size(), errors);
    EXPECT_GT(device.writes.size(), writes);
}

} // namespace dacstest
