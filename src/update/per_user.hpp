// The per-user install that install.sh lays out and the updater keeps:
//   <data>/kelvora-desktop/versions/<version>/   one program tree per version
//   <data>/kelvora-desktop/current               relative link to the version in use
// Installing a verified package here is the Linux road of an update; a system that runs an
// installer instead has a road of its own beside this one.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "update/package.hpp"

namespace kv {

// Where the per-user install lives when `program` is one of its versions: the folder holding
// `versions/` and `current`. An error text says why this copy cannot update itself.
Result<std::filesystem::path> per_user_install(const std::filesystem::path& program,
                                               const std::filesystem::path& data_dir);

// Unpacks the package beside the running version, flushes it to disk, puts it in place (an
// earlier tree of the same version is swapped out only once the new one is whole), switches
// `current` to it, and keeps only the new version, the one `current` named before and the one
// running. Returns the new version's program. On failure `current` and every version are as
// they were.
Result<std::filesystem::path> install_per_user(VerifiedPackage& package,
                                               const std::filesystem::path& program,
                                               const std::filesystem::path& data_dir);

// Removes what an install cut short (a crash, a power cut) left beside the versions. Only safe
// while no install runs in this process.
void remove_per_user_leftovers(const std::filesystem::path& program,
                               const std::filesystem::path& data_dir);

}  // namespace kv
