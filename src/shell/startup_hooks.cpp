#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The tray, the kitchen loop and the update check arrive with their own subsystems; until then
// start-up has nothing to start for them.
Status start_tray(App&) {
    return {};
}
void start_kitchen_task(App&) {}
void start_update_task(App&) {}

}  // namespace kv
