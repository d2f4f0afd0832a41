#include "shell/startup_hooks.hpp"

#include "session/actions.hpp"
#include "shell/app.hpp"

namespace kv {

// The tray, the order pulse, the kitchen loop and the update check arrive
// with their own subsystems; until then start-up has nothing to start for them.
Status start_tray(App&) {
    return {};
}
void start_pulse_task(App&) {}
void start_kitchen_task(App&) {}
void start_update_task(App&) {}
// Receipt printing fills this in; until then a receipt request is dropped.
void receipt_request(App&) {}

// The session module implements these; until it is built in, the main window's navigation
// handler has nobody to hand the link to and nothing to sign out of.
void hand_over(App&, std::optional<std::string>) {}
void sign_out(App&, bool) {}

}  // namespace kv
