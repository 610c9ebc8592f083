#include "eqmpxform.h"

namespace PluginEqualization {

EqMpxForm::EqMpxForm(QWidget* parent, zv::IZarvo* core, zv::IDev* /*device*/, QISettings* /*settings*/)
    : QWidget(parent), mCore(core)
{
}

} // namespace PluginEqualization
