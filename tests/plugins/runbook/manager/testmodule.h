// A measurement module and project for the measurement-manager tests: public knobs for what
// they answer and a log of what the manager asked, in order.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "irunbook.h"

namespace runbooktest {

// Fakes for a measurement module, its projects and a settings page: the overridden module calls
// append their names to one log and answer from public fields that a test sets beforehand.
// newProject() and openProject() allocate TestProjects and list them in the module's made, and a
// project reaches the module through a back pointer. TestProject::destroy() takes the project off
// that list, counts it and frees it with its view. The module therefore has to outlive its
// projects, and its destructor destroys those still listed.
class TestModule;

struct TestProjectStg final : IMeasProjectStg {
    QWidget* page = nullptr;
    int loads = 0;
    QList<bool> closes;
    QWidget* widget() override { return page; }
    void loadSettingsToGui() override { ++loads; }
    void closeSettings(bool accepted) override { closes.append(accepted); }
};

struct TestProject final : IMeasProject {
    explicit TestProject(TestModule* owner) : module(owner), view(new QWidget) {}
    QWidget* widget() override { return view; }
    // Null until a test sets stg. destroy() does not delete it, so it stays with whoever made it.
    IMeasProjectStg* settings() override { return stg; }
    int save(QString filePath) override
    {
        savedTo.append(filePath);
        return saveResult;
    }
    // Counts and answers only: the project stays alive and listed in made until destroy(),
    // whatever closeResult says.
    int close() override
    {
        ++closeCalls;
        return closeResult;
    }
    void destroy() override;

    TestModule* module;
    // The window deletes its tabs' widgets when it goes first.
    QPointer<QWidget> view;
    TestProjectStg* stg = nullptr;
    QString workingDir;
    QString openedFrom;
    zv::IDev* device = nullptr;
    int closeResult = 0;
    int saveResult = 0;
    int closeCalls = 0;
    QStringList savedTo;
};

class TestModule : public IMeasModule
{
public:
    explicit TestModule(uint32_t id = 77, QString title = "Test module") : id(id), title(title) {}
    // The manager never releases the projects still open: the module of a test does.
    ~TestModule()
    {
        // destroy() removes the project from made, so the loop takes the first entry again until
        // none is left; an iterator over the list would be invalidated.
        while (!made.isEmpty())
            made.first()->destroy();
    }
    // A copy would hold the same made pointers and destroy the projects a second time.
    TestModule(const TestModule&) = delete;
    TestModule& operator=(const TestModule&) = delete;

    int initialize(zv::IZarvo* c, IRunbook* r) override
    {
        log << "initialize";
        core = c;
        runbook = r;
        return 0;
    }
    QString name() override
    {
        log << "name";
        return title;
    }
    QString description() override
    {
        log << "description";
        return "About " + title;
    }
    QIcon icon() override
    {
        log << "icon";
        return iconValue;
    }
    uint32_t moduleID() override
    {
        log << "moduleID";
        return id;
    }
    QVariant option(QString optionName) override
    {
        log << "option " + optionName;
        // Other names get an invalid QVariant, and so does AddOnStart until a test sets a value.
        return optionName == "AddOnStart" ? addOnStart : QVariant();
    }
    QList<zv::IDev*> supportedDevices(QList<zv::IDev*> devices) override
    {
        log << "supportedDevices";
        offered = devices;
        // With no filter set the devices come back unchanged; calling an empty std::function would
        // throw.
        return supported ? supported(devices) : devices;
    }
    IMeasProject* newProject(QString workingDir, zv::IDev* device, QMap<QString, QVariant> options) override
    {
        log << "newProject";
        newOptions = options;
        // A refused call is still logged and its options are kept, but made does not grow.
        if (failProjects)
            return nullptr;
        auto* p = new TestProject(this);
        p->workingDir = workingDir;
        p->device = device;
        made.append(p);
        return p;
    }
    IMeasProject* openProject(QString filePath) override
    {
        log << "openProject";
        if (failProjects)
            return nullptr;
        auto* p = new TestProject(this);
        p->openedFrom = filePath;
        made.append(p);
        return p;
    }

    uint32_t id;
    QString title;
    QIcon iconValue;
    QVariant addOnStart;
    bool failProjects = false;
    std::function<QList<zv::IDev*>(QList<zv::IDev*>)> supported;
    QList<zv::IDev*> offered;
    QMap<QString, QVariant> newOptions;
    QList<TestProject*> made;
    int destroyed = 0;
    QStringList log;
    zv::IZarvo* core = nullptr;
    IRunbook* runbook = nullptr;
};

// Defined down here because it needs the complete TestModule.
inline void TestProject::destroy()
{
    ++module->destroyed;
    module->made.removeOne(this);
    // The QPointer is null if the window has already deleted the view, and deleting null does
    // nothing.
    delete view.data();
    // Must stay last, as no member may be touched afterwards; it also means projects have to come
    // from new.
    delete this;
}

} // namespace runbooktest
