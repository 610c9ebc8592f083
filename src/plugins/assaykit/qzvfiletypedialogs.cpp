/*
 * Asks for the name and type of a frame file to save, and for the storage variant if the type is
 * multi-frame. The filter text chosen in the dialog is the key that leads back to the file type,
 * so the list and the map are filled with identical strings.
 */
#include "qzvfiletypedialogs.h"

#include <QInputDialog>
#include <QMap>
#include <QStringList>

#include "qmyfiledialog.h"
#include "qtutils.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

QString QZvFileTypeDialogs::getFrameSaveFileName(zv::IZarvo* zarvo, zv::IFileType** fileType, unsigned int* flags,
                                                 QString lastDirKey, QWidget* parent, QString caption)
{
    if (flags)
        *flags = 0;
    QStringList filters;
    QMap<QString, zv::IFileType*> types;
    zv::IDataMgr* mgr = zarvo ? zarvo->dataMgr() : nullptr;
    if (mgr) {
        zv::PtrList<zv::IFileType*> list;
        mgr->fileTypesList(&list);
        for (uint32_t i = 0; i < list.size(); ++i) {
            zv::IFileType* type = list.get(i);
            // Types that cannot store frames are not offered.
            if (!type || !type->isDataFormatSupported(ZV_DATAFORMAT_FRAME))
                continue;
            const QString entry = QString::fromUtf8(type->name()) + " (*." + QString::fromUtf8(type->extension()) + ")";
            filters << entry;
            types.insert(entry, type);
        }
    }
    QString selected;
    const QString name = QMyFileDialog::getSaveFileName(parent, caption, QLastDir(lastDirKey), filters.join(";;"),
                                                        &selected, {}, QString());
    auto it = types.find(selected);
    // An unmatched filter ends the call with an empty name and leaves *fileType untouched.
    if (it == types.end())
        return QString();
    // Set even when the name is empty, so callers must go by the returned name.
    if (fileType)
        *fileType = it.value();
    // The variant is asked for only once a name is chosen and the caller takes flags.
    if (!name.isEmpty() && it.value()->id() == ZV_FTYPE_MULTI_FRAME && flags)
        *flags = unsigned(getMultiFrameTypeFlags(parent));
    return name;
}

int QZvFileTypeDialogs::getMultiFrameTypeFlags(QWidget* parent)
{
    const QStringList items = {QStringLiteral("ASCII Sparse"), QStringLiteral("ASCII Matrix"),
                               QStringLiteral("Binary Sparse"), QStringLiteral("Binary Matrix")};
    // Runs parallel to items: "Binary Matrix" at index 3 gives ZV_FRAMESAVE_BINARY alone, and
    // "ASCII Matrix" gives 0.
    const int codes[] = {int(ZV_FRAMESAVE_SPARSEX), 0, int(ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX),
                         int(ZV_FRAMESAVE_BINARY)};
    bool ok = false;
    const QString item = QInputDialog::getItem(parent, QStringLiteral("Multiframe type"),
                                               QStringLiteral("Please select the type of multi frame file"), items, 0,
                                               false, &ok);
    // Cancelling gives the same code as "ASCII Sparse", so the caller cannot tell the two apart.
    if (!ok)
        return int(ZV_FRAMESAVE_SPARSEX);
    const qsizetype index = items.indexOf(item);
    return index < 0 ? int(ZV_FRAMESAVE_SPARSEX) : codes[index];
}
