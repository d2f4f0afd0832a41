// The updater engine: reads the update manifest, compares versions, downloads and verifies the
// package, and installs it into the per-user install this program runs from. Its calls block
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

namespace kv {

struct App;

// This build's entry in the manifest's `platforms`.
inline constexpr std::string_view update_target = "linux-x86_64";
inline constexpr std::string_view program_file = "kelvora-desktop";
inline constexpr std::string_view install_folder = "kelvora-desktop";

struct UpdaterSettings {
    ServiceTarget service;
    std::string endpoint;                // the manifest's address; HTTPS only
    std::string pubkey;                  // Base64 of the minisign public-key file (or its key line)
    std::string current_version;         // an update is offered only when newer than this
    std::filesystem::path download_dir;  // where verified packages wait to be installed
    std::uintmax_t max_package_bytes = std::uintmax_t(256) << 20;
    // This program's real path and the user's data folder; empty: /proc/self/exe and
    // $XDG_DATA_HOME (or ~/.local/share).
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
    // Streams the package to disk and checks its signature; nothing stays on disk on failure.
    virtual Result<DownloadedUpdate> download(const UpdateDescriptor& update) = 0;
    // Checks the signature again, unpacks the package beside the running version and points
    // `current` at it. Returns the new version's program.
    virtual Result<std::filesystem::path> install(const DownloadedUpdate& update) = 0;
};

Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings);

// Where the per-user install lives when this program is one of its versions: the folder holding
// `versions/` and `current`. An error text says why this copy cannot update itself.
Result<std::filesystem::path> per_user_install(const std::filesystem::path& program,
                                               const std::filesystem::path& data_dir);

}  // namespace kv
