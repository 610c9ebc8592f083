/*
 * Runs the controller's digital test job on a thread of its own and brings the two counts back to
 * the panel by a signal, which Qt queues to the GUI thread. The start button stays disabled from
 * the click until the result arrives, so a panel has one test at a time.
 */
#include "pnldigtest.h"

#include "devctrlmpx.h"
#include "pnldevstgtpx.h"
#include "ui_pnldigtest.h"

namespace PluginDevhelm {

DigTestThread::DigTestThread(DevCtrlMpx::DigitalTestJob job) : mJob(std::move(job)) {}

void DigTestThread::run()
{
    unsigned bad = 0, good = 0;
    // An empty job still reports 0 and 0, since the panel enables its button only on testFinished.
    if (mJob)
        mJob(&bad, &good);
    emit testFinished(static_cast<int>(bad), static_cast<int>(good));
}

PnlDigTest::PnlDigTest(QWidget* parent, DevCtrlMpx* ctrl) : QWidget(parent), ui(new Ui_PnlDigTest), mCtrl(ctrl)
{
    initSettingsPanelResources();
    ui->setupUi(this);
}

PnlDigTest::~PnlDigTest()
{
    // A test still running (a device that takes long to answer) ends on its own and deletes
    // its thread; its result no longer reaches the panel.
    if (DigTestThread* thread = mThread.data())
        disconnect(thread, nullptr, this, nullptr);
    delete ui;
}

void PnlDigTest::enableGui(bool enable) { ui->btDoTest->setEnabled(enable); }

void PnlDigTest::on_btDoTest_clicked()
{
    ui->btDoTest->setEnabled(false);
    ui->lBadPixels->setText("0");
    ui->lGoodPixels->setText("0");
    auto* thread = new DigTestThread(mCtrl->digitalTestJob());
    mThread = thread;
    // The thread deletes itself once finished; mThread is a QPointer and turns null then, so the
    // destructor never touches a deleted thread.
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
