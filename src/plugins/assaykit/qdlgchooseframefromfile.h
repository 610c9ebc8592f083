// Lets the user pick one frame of a file that holds several, with a preview of the frame
// under the spin box; a file of one frame is answered without a dialog. GUI thread only:
// chooseFrame runs the dialog modally.
#pragma once

#include <QDialog>
#include <QString>

class Ui_QDlgChooseFrameFromFile;

namespace zv {
class IZarvo;
} // namespace zv

class QDlgChooseFrameFromFile : public QDialog
{
    Q_OBJECT
public:
    explicit QDlgChooseFrameFromFile(QWidget* parent = nullptr);
    ~QDlgChooseFrameFromFile() override;

    // The zero-based index of the chosen frame: 0 for a file of one frame and -1 for a file
    // without frames (or one that cannot be read), both without showing anything; otherwise
    // the dialog's answer, -1 when cancelled or closed.
    int chooseFrame(zv::IZarvo* zarvo, QString fileName);
    // Previews frame index of the file; false (the preview unchanged) when it cannot be loaded.
    bool loadFrame(const char* path, int index);

    Ui_QDlgChooseFrameFromFile* ui;

public slots:
    void on_sbFrame_valueChanged(int value);
    void on_bbOkCancel_accepted();
    void on_bbOkCancel_rejected();

private:
    zv::IZarvo* mZarvo = nullptr;
    QString mFileName;
    int mResult = -1;
};
