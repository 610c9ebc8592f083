// The file list of a script's replay call: the parts of a ";"-separated text, empty parts
// kept (two separators in a row give an empty name between them), and an empty text giving
// one empty name. Shared by the script interfaces of the measurement and spectral-imaging
// plug-ins.
#pragma once

#include <QList>
#include <QString>

#include <string>

namespace PluginAssaykit {

inline QList<QString> splitPaths(const std::string& paths)
{
    QList<QString> list;
    size_t begin = 0;
    for (;;) {
        const size_t end = paths.find(';', begin);
        list.append(QString::fromUtf8(paths.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return list;
}

} // namespace PluginAssaykit
