/*
 * Keeps the process's one RunHooks object, a do-nothing default until InstallRunHooks replaces it;
 * a null replacement is ignored.
 */
#include "ui/run_hooks.h"

namespace lumo::ui {

namespace {

std::unique_ptr<RunHooks>& Installed() {
    static std::unique_ptr<RunHooks> hooks = std::make_unique<RunHooks>();
    return hooks;
}

}  // namespace

void InstallRunHooks(std::unique_ptr<RunHooks> hooks) {
    if (hooks) Installed() = std::move(hooks);
}

RunHooks& Hooks() {
    return *Installed();
}

}  // namespace lumo::ui
