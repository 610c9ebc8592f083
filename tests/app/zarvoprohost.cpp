// The graphical program with a scripted user beside it, for tests that need its modal
// dialogs answered in a process of its own. The program's code is the same; the user starts
// with the Qt application.
//
//   ZVHOST_TRACE    file that receives one line per modal dialog seen (appended)
//   ZVHOST_ANSWERS  ";"-separated answers for the modal dialogs in order of appearance:
//                   ok, yes, no, cancel, text=<value>, all+ok (multiple choice: select all,
//                   OK), keep (leave it open and stop answering)
//   ZVHOST_LOCK_FILE the single-instance lock file instead of the machine-wide one
#include <QApplication>
#include <QCoreApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "zarvopro.h"

namespace {

void trace(const std::string& line)
{
    const char* path = getenv("ZVHOST_TRACE");
    if (!path)
        return;
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "%s\n", line.c_str());
        fclose(file);
    }
}

std::deque<std::string> answers()
{
    std::deque<std::string> list;
    std::string all = getenv("ZVHOST_ANSWERS") ? getenv("ZVHOST_ANSWERS") : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        list.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

void answer(QWidget* modal, const std::string& what)
{
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        QMessageBox::StandardButton which = QMessageBox::Ok;
        if (what == "yes")
            which = QMessageBox::Yes;
        else if (what == "no")
            which = QMessageBox::No;
        else if (what == "cancel")
            which = QMessageBox::Cancel;
        if (QAbstractButton* button = box->button(which))
            button->click();
        return;
    }
    if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        if (what.rfind("text=", 0) == 0) {
            input->setTextValue(QString::fromStdString(what.substr(5)));
            input->accept();
        } else if (what == "cancel") {
            input->reject();
        } else {
            input->accept();
        }
        return;
    }
    if (what == "all+ok") {
        if (auto* all = modal->findChild<QPushButton*>(QStringLiteral("btSelectAll")))
            all->click();
        if (auto* ok = modal->findChild<QPushButton*>(QStringLiteral("btOK")))
            ok->click();
        return;
    }
    modal->close();
}

// The user's state lives as long as the process; the timer goes with the application.
std::deque<std::string> pending;
QPointer<QWidget> last;

void startScriptedUser()
{
    pending = answers();
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [timer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == last.data() || !modal->isVisible())
            return;
        last = modal;
        std::string line = std::string("modal ") + modal->metaObject()->className() + " title=" +
                           modal->windowTitle().toStdString();
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            line += " text=" + box->text().toStdString() + " icon=" + std::to_string(static_cast<int>(box->icon()));
        trace(line);
        if (pending.empty() || pending.front() == "keep") {
            timer->stop();
            return;
        }
        std::string what = pending.front();
        pending.pop_front();
        QPointer<QWidget> target = modal;
        QTimer::singleShot(0, [target, what] {
            if (target)
                answer(target.data(), what);
        });
    });
    timer->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startScriptedUser)

int main(int argc, char** argv)
{
    if (const char* lock = getenv("ZVHOST_LOCK_FILE"))
        return ZarvoPro::runZarvoPro(argc, argv, lock);
    return ZarvoPro::runZarvoPro(argc, argv);
}
