#include "shell/startup_hooks.hpp"

#include "shell/app.hpp"

namespace kv {

// The Printers window arrives with its own subsystem; until then the tray entry opens nothing.
void open_printer_window(App&) {}

}  // namespace kv
