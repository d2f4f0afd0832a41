#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The tray and the kitchen loop arrive with their own subsystems; until then start-up has nothing
// to start for them. The update task lives in src/update.
Status start_tray(App&) {
    return {};
}
void start_kitchen_task(App&) {}
// Receipt printing fills this in; until then a receipt request is dropped.
void receipt_request(App&) {}

}  // namespace kv
