#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The kitchen loop and the update check arrive with their own subsystems; until then start-up
// has nothing to start for them.
void start_kitchen_task(App&) {}
// The Printers window arrives with its own subsystem; until then the tray entry opens nothing.
void open_printer_window(App&) {}

}  // namespace kv
