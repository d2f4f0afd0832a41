// Printing a web view's page: silently on a named printer, or through WebKit's own print dialog.
#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

void GtkShell::silent_print(std::string_view, std::string, std::function<void(PrintOutcome)> done) {
    post_ui(
        [done = std::move(done)] { done(err("silent printing is not available in this build")); });
}

void GtkShell::open_print_box(std::string_view) {}

}  // namespace kv::gtk
