/*
 * Counts the frames of a file through the data manager and, when there are several, runs a modal
 * dialog whose spin box drives a preview. The spin box counts from 1 while the data manager and
 * the returned index count from 0, so 1 is subtracted wherever a value passes from the box.
 * mResult carries the answer from the button slots back to chooseFrame, which returns it once exec
 * ends.
 */
#include "qdlgchooseframefromfile.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cstdint>

#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "ui_qdlgchooseframefromfile.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

QDlgChooseFrameFromFile::QDlgChooseFrameFromFile(QWidget* parent) : QDialog(parent), ui(new Ui_QDlgChooseFrameFromFile)
{
    ui->setupUi(this);
    QMpxFrame* frame = ui->framePanel->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    frame->xAxis.hide();
    frame->yAxis.hide();
    ui->framePanel->setAutoRange(1);
}

QDlgChooseFrameFromFile::~QDlgChooseFrameFromFile() { delete ui; }

int QDlgChooseFrameFromFile::chooseFrame(zv::IZarvo* zarvo, QString fileName)
{
    mZarvo = zarvo;
    zv::IDataMgr* data = zarvo ? zarvo->dataMgr() : nullptr;
    const QByteArray path = fileName.toUtf8();
    const uint32_t count = data ? data->frameCountInFile(path.constData()) : 0;
    if (count == 0)
        return -1;
    if (count == 1)
        return 0;
    mFileName = fileName;
    // Clears the answer of an earlier call; closing the window without a button must not return
    // it.
    mResult = -1;
    {
        // The first preview is loaded below, once.
        const QSignalBlocker quiet(ui->sbFrame);
        // With 12 frames the box goes up to 12, which stands for index 11. The cap keeps the cast
        // to int from turning negative.
        ui->sbFrame->setMaximum(int(std::min<uint32_t>(count, uint32_t(INT32_MAX))));
        ui->sbFrame->setValue(1);
    }
    loadFrame(path.constData(), 0);
    exec();
    return mResult;
}

bool QDlgChooseFrameFromFile::loadFrame(const char* path, int index)
{
    zv::IDataMgr* data = mZarvo ? mZarvo->dataMgr() : nullptr;
    zv::IMpxFrame* frame = data && path && index >= 0 ? data->loadFrame(path, uint32_t(index)) : nullptr;
    if (!frame)
        return false;
    const unsigned width = frame->width(), height = frame->height();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: ui->framePanel->setData(frame->dataI16(), width, height); break;
    case ZV_FRAMETYPE_U32: ui->framePanel->setData(frame->dataU32(), width, height); break;
    case ZV_FRAMETYPE_U64: ui->framePanel->setData(frame->dataU64(), width, height); break;
    case ZV_FRAMETYPE_DOUBLE: ui->framePanel->setData(frame->dataDouble(), width, height); break;
    default: break;
    }
    // The pixel pointer handed to setData belongs to the frame, so the reference is given up only
    // after that call has returned.
    frame->decRefCount();
    return true;
}

void QDlgChooseFrameFromFile::on_sbFrame_valueChanged(int value)
{
    const QByteArray path = mFileName.toUtf8();
    loadFrame(path.constData(), value - 1);
}

void QDlgChooseFrameFromFile::on_bbOkCancel_accepted()
{
    mResult = ui->sbFrame->value() - 1;
    accept();
}

void QDlgChooseFrameFromFile::on_bbOkCancel_rejected()
{
    mResult = -1;
    reject();
}
