#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The tray and the update check arrive with their own subsystems; until then start-up has
// nothing to start for them. The kitchen loop starts from src/kot.
Status start_tray(App&) {
    return {};
}
void start_update_task(App&) {}
// Receipt printing fills this in; until then a receipt request is dropped.
void receipt_request(App&) {}

}  // namespace kv
