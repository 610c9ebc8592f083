// The measurement-manager window with the Preview tab and a test project tab, saved as a PNG for
// a person to look at. Usage: runbook_shots <file.png>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>

#include "mainwindow.h"
#include "runbook.h"
#include "testmodule.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    PluginRunbook::Runbook runbook(nullptr, nullptr);
    PluginRunbook::MainWindow window(nullptr, nullptr, &runbook);
    runbook.mainWindow = &window;
    runbooktest::TestModule module(77, "Spectrum scan");
    runbook.addModule(&module);
    runbook.newProject(&module, "/data", nullptr, {});
    QWidget* body = module.made.first()->view;
    auto* layout = new QVBoxLayout(body);
    layout->addWidget(new QLabel("Project widget of the test module"));
    runbook.setDarkLook(body);
    window.resize(1000, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000))
        return 1;
    QTest::qWait(300);
    const bool saved = window.grab().save(argv[1]);
    module.made.first()->destroy();
    return saved ? 0 : 1;
}
