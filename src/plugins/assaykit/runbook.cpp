/*
 * Constructs and destroys a parentless QObject that adds no behaviour.
 */
#include "runbook.h"

namespace PluginAssaykit {

Runbook::Runbook() : QObject(nullptr) {}

Runbook::~Runbook() = default;

} // namespace PluginAssaykit
