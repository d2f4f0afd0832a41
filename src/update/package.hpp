// An update package once it is verified, and the names the updater gives its files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/package_files.hpp"
#include "update/minisign.hpp"

namespace kv {

// This build's entry in the manifest's `platforms`, and what follows "kelvora-desktop-<version>"
// in its package's file name: defined by the install road (update/install_road.hpp).
extern const std::string_view update_target;
extern const std::string_view package_ending;

inline constexpr std::string_view program_file = "kelvora-desktop";
inline constexpr std::string_view install_folder = "kelvora-desktop";

// A package opened once and verified. Whatever installs it reads this same open file, so what is
// installed is what was verified, not whatever lies at the path by then.
struct VerifiedPackage {
    FileHandle file;
    PackageDigest digest{};
    std::string version;
    std::filesystem::path path;  // where it lies, to remove it once installed
};

// "kelvora-desktop-<version>-linux-x86_64.tar.gz" (on Windows "...-windows-x86_64-setup.exe"): the
// file the makers sign and name in the
// signature's trusted comment.
std::string package_file_name(std::string_view version);

// The signature's trusted comment names the package it was made for: minisign's own form
// ("timestamp:... file:NAME ...") or the bare NAME. It must name this version's package and no
// other, or a genuine package could be offered under another version's label.
Status check_package_named(std::string_view trusted_comment, std::string_view version);

// Ten random letters and digits, for names made beside others.
std::string random_suffix();

}  // namespace kv
