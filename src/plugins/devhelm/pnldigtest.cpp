#include "pnldigtest.h"

#include "devctrlmpx.h"
#include "pnldevstgtpx.h"
#include "ui_pnldigtest.h"

namespace PluginDevhelm {

DigTestThread::DigTestThread(QObject* parent, DevCtrlMpx* ctrl, bool option)
    : QThread(parent), mCtrl(ctrl), mOption(option)
{
}

void DigTestThread::run()
{
    unsigned bad = 0, good = 0;
    mCtrl->doDigitalTest(mOption, &bad, &good);
    emit testFinished(static_cast<int>(bad), static_cast<int>(good));
}

PnlDigTest::PnlDigTest(QWidget* parent, DevCtrlMpx* ctrl) : QWidget(parent), ui(new Ui_PnlDigTest), mCtrl(ctrl)
{
    initSettingsPanelResources();
    ui->setupUi(this);
}

PnlDigTest::~PnlDigTest()
{
    // The thread is a child of the panel: it must not be destroyed while it runs, and its
    // result must not reach the panel any more.
    if (DigTestThread* thread = mThread.data()) {
        disconnect(thread, nullptr, this, nullptr);
        thread->wait();
    }
    delete ui;
}

void PnlDigTest::enableGui(bool enable) { ui->btDoTest->setEnabled(enable); }

void PnlDigTest::on_btDoTest_clicked()
{
    ui->btDoTest->setEnabled(false);
    ui->lBadPixels->setText("0");
    ui->lGoodPixels->setText("0");
    auto* thread = new DigTestThread(this, mCtrl, false);
    mThread = thread;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &DigTestThread::testFinished, this, &PnlDigTest::testFinished);
    thread->start(QThread::InheritPriority);
}

void PnlDigTest::testFinished(int bad, int good)
{
    ui->lBadPixels->setText(QString::number(bad));
    ui->lGoodPixels->setText(QString::number(good));
    ui->btDoTest->setEnabled(true);
}

} // namespace PluginDevhelm
