#pragma once

namespace kv {

struct App;

// Installs a downloaded, postponed update; returns at once when none is waiting.
void install_pending_update(App& app, bool restart);

}  // namespace kv
