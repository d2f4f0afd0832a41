// How a verified update package becomes the version that runs. One road per system, picked by
// the build; each also defines update_target and package_ending (update/package.hpp):
//   update/per_user.cpp         Linux: the archive unpacked beside the running version in the
//                               per-user install, `current` switched to it
//   platform/win/win.installer.cpp
//                               Windows: the signed installer started in passive mode; it waits
//                               for this process to end, installs, and starts the new version
//                               when asked to
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "update/package.hpp"

namespace kv {

struct UpdaterSettings;

// Whether this copy can install updates at all; an error text says why not.
Status can_install_here(const UpdaterSettings& settings);

// What an install did.
struct Installed {
    // The new version's program.
    std::filesystem::path program;
    // The installer runs on its own and waits for this process to end: nothing is installed yet,
    // and this process must end for the update to go on. With `restart` the installer starts the
    // new version when it is done.
    bool handed_over = false;
};

// Installs what the open, verified package holds.
Result<Installed> install_package(VerifiedPackage& package, const UpdaterSettings& settings,
                                  bool restart);

// Removes what an install cut short (a crash, a power cut) left behind. Only while no install
// runs in this process.
void remove_install_leftovers(const UpdaterSettings& settings);

}  // namespace kv
