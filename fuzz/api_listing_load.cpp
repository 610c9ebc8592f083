// The Function List's reading of an API listing over arbitrary text: every method entry is
// filed under the object that heads it, has its information text, and filtering never gives
// an entry that was not there.
#include "apilisting.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    ApiListing api;
    api.parse(text);
    qsizetype filed = 0;
    for (const QString& object : api.objects) {
        if (object.isEmpty() || object != object.trimmed())
            std::abort();
        for (const QString& entry : api.objectFuncs.value(object))
            if (!entry.startsWith(object + QStringLiteral(": ")))
                std::abort();
    }
    for (auto it = api.objectFuncs.constBegin(); it != api.objectFuncs.constEnd(); ++it)
        filed += it.value().size();
    // A repeated header files its later block under the same name, so no more than all.
    if (filed > api.functions.size())
        std::abort();
    for (const QString& entry : api.functions)
        if (!api.funcInfo.contains(entry))
            std::abort();
    const QString needle = text.left(3);
    for (const QList<QString>* list : {&api.functions, &api.constants}) {
        const QList<QString> kept = filterApiList(needle, *list);
        if (kept.size() > list->size())
            std::abort();
        for (const QString& entry : kept)
            if (!list->contains(entry))
                std::abort();
        if (filterApiList(QString(), *list) != *list)
            std::abort();
    }
    return 0;
}
