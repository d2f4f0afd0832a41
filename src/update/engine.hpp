// The updater engine: reads the update manifest, compares versions, downloads and verifies the
// package, and installs it by this system's road (update/install_road.hpp). Its calls block
// (network, disk): run them through run_blocking, or where blocking is what is wanted (exit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "session/service_client.hpp"
#include "shell/state.hpp"
#include "update/install_road.hpp"
#include "update/package.hpp"

namespace kv {

struct App;

struct UpdaterSettings {
    ServiceTarget service;
    std::string endpoint;                // the manifest's address; HTTPS only
    std::string pubkey;                  // Base64 of the minisign public-key file (or its key line)
    std::string current_version;         // an update is offered only when newer than this
    std::filesystem::path download_dir;  // where verified packages wait to be installed
    std::uintmax_t max_package_bytes = std::uintmax_t(256) << 20;
    // This program's real path and the user's data folder; empty: this process's program and,
    // on Linux, $XDG_DATA_HOME (or ~/.local/share).
    std::filesystem::path program;
    std::filesystem::path data_dir;
};

// The compiled-in settings, downloading into the application's state folder.
UpdaterSettings update_settings(const App& app);

class Updater {
  public:
    virtual ~Updater() = default;
    // Nothing when the manifest offers nothing newer than the running version.
    virtual Result<std::optional<UpdateDescriptor>> check() = 0;
    // Streams the package to disk and checks its signature, and that the signature was made
    // for this version's package; nothing stays on disk on failure.
    virtual Result<DownloadedUpdate> download(const UpdateDescriptor& update) = 0;
    // Opens the package once and checks it again, then installs what that open file holds (on
    // Linux: beside the running version, switching `current`; on Windows: the installer started
    // from that open file, which takes over once this process ends). With `restart` the new
    // version is to start afterwards.
    virtual Result<Installed> install(const DownloadedUpdate& update, bool restart) = 0;
};

Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings);

// Whether this copy can install updates at all; an error text says why not. Asked before
// anything is downloaded: a copy that cannot install has no use for a package.
Status can_update_itself(const UpdaterSettings& settings);

// Clears what earlier runs left behind: downloads cut short, packages that waited for a process
// that has ended, version folders half made. Only while nothing waits and nothing is being
// installed, as at the first cycle after a start.
void remove_update_leftovers(const UpdaterSettings& settings);

}  // namespace kv
