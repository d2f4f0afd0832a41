#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The tray, the order pulse (also the single pulse after a sign-in), the kitchen loop and the
// update check arrive with their own subsystems; until then start-up has nothing to start for
// them.
Status start_tray(App&) {
    return {};
}
void start_pulse_task(App&) {}
void start_kitchen_task(App&) {}
void start_update_task(App&) {}
Task<Status> pulse_once(App&) {
    co_return Status{};
}
// Receipt printing fills this in; until then a receipt request is dropped.
void receipt_request(App&) {}

}  // namespace kv
