// File dialogs that offer the core's own file types. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

namespace zv {
class IFileType;
class IZarvo;
} // namespace zv

class QZvFileTypeDialogs
{
public:
    // A save dialog over every frame file type of the core's data manager, remembering its
    // folder under lastDirKey. The chosen type (by the filter in force when the dialog
    // closes, also after a cancel) goes to *fileType; nothing is stored there when the
    // filter names no type. For a chosen multi-frame file the frame-save flags are asked
    // (getMultiFrameTypeFlags) and stored in *flags (when given; 0 otherwise). Returns the
    // chosen name, empty when cancelled.
    static QString getFrameSaveFileName(zv::IZarvo* zarvo, zv::IFileType** fileType, unsigned int* flags,
                                        QString lastDirKey, QWidget* parent, QString caption);

    // Asks which form a multi-frame file takes; ZV_FRAMESAVE_ flags, 4 (sparse text) when the
    // question is cancelled. The question belongs to parent's window, so that it goes with it.
    static int getMultiFrameTypeFlags(QWidget* parent = nullptr);
};
