#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The tray, the order pulse, the kitchen loop, the update check and the navigation policy arrive
// with their own subsystems; until then start-up has nothing to start for them.
Status start_tray(App&) {
    return {};
}
void start_pulse_task(App&) {}
void start_kitchen_task(App&) {}
void start_update_task(App&) {}
bool main_navigation(App&, const std::string&) {
    return true;
}

}  // namespace kv
