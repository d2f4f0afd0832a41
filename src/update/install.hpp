#pragma once

#include <string>

#include "update/engine.hpp"

namespace kv {

struct App;

// Installs a downloaded, postponed update; returns at once when none is waiting. With `restart`,
// a successful install ends this process through the shell and starts the new version.
void install_pending_update(App& app, bool restart);
void install_pending_update(App& app, bool restart, const UpdaterSettings& settings);

// The program a restart starts: the version installed last, or this very program.
std::string program_to_restart();

}  // namespace kv
