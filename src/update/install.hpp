#pragma once

#include <string>

#include "update/engine.hpp"

namespace kv {

struct App;

// Installs a downloaded, postponed update; returns at once when none is waiting. It blocks on the
// disk: the exit calls it directly, the answer Yes on the blocking pool. With `restart`, a
// successful install then asks the shell, on the UI thread, to end this process and start the
// new version.
void install_pending_update(App& app, bool restart);
void install_pending_update(App& app, bool restart, const UpdaterSettings& settings);

// The program a restart starts: the version installed last, or this very program.
std::string program_to_restart();

}  // namespace kv
