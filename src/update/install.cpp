#include "update/install.hpp"

#include "shell/app.hpp"

namespace kv {

void install_pending_update(App& app, bool restart) {
    const bool waiting =
        app.pending_update->with([](PendingUpdate& p) { return p.package_path.has_value(); });
    if (!waiting) return;
    // Downloading and installing packages arrives with the updater; nothing can be waiting before.
    (void)restart;
}

}  // namespace kv
