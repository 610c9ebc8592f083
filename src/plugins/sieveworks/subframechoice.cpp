/*
 * Lets the user pick one of a frame's sub-frames by name and returns its position. The names and
 * the label go into a record on the caller's stack, whose address travels as an integer to the
 * function that opens the dialog; the answer comes back in the same record.
 */
#include "subframechoice.h"

#include <QApplication>
#include <QInputDialog>
#include <QStringList>
#include <QThread>

#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginSieveworks {

namespace {

// Borrows the names and the label from askSubFrame; index stays -1 until the dialog has answered.
struct SubFrameChoice {
    const std::vector<std::string>* names;
    const char* label;
    int index = -1;
};

void chooseOnGuiThread(unsigned long long data)
{
    auto* choice = reinterpret_cast<SubFrameChoice*>(data);
    choice->index = chooseSubFrameName(*choice->names, choice->label);
}

} // namespace

int chooseSubFrameName(const std::vector<std::string>& names, const char* label)
{
    QStringList items;
    for (const std::string& name : names)
        items << QString::fromStdString(name);
    bool ok = false;
    const QString chosen = QInputDialog::getItem(nullptr, "Sub-frame selection", label, items, 0, false, &ok);
    if (!ok || chosen.isEmpty())
        return -1;
    return static_cast<int>(items.indexOf(chosen));
}

int askSubFrame(zv::IZarvo* core, zv::IMpxFrame* last, const char* label, bool* noGui)
{
    if (noGui)
        *noGui = false;
    if (!last || last->subFrameCount() == 0)
        return -1;
    std::vector<std::string> names;
    for (zv::IMpxFrame* sub : last->subFrames())
        names.push_back(sub->frameName());
    SubFrameChoice choice{&names, label};
    zv::IGUI* gui = core ? core->gui() : nullptr;
    if (qApp && QThread::currentThread() == qApp->thread()) {
        chooseOnGuiThread(reinterpret_cast<unsigned long long>(&choice));
    } else if (gui && qApp) {
        // The final true makes this call wait, which it must: the record and the names live on
        // this stack frame.
        gui->runInGuiThread(chooseOnGuiThread, reinterpret_cast<unsigned long long>(&choice), true);
    } else {
        if (noGui)
            *noGui = true;
        return -1;
    }
    return choice.index;
}

} // namespace PluginSieveworks
