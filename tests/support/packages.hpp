// Update packages for tests: gzip-compressed tar archives written entry by entry (hostile ones
// too), and minisign keys and signatures made by Debian's `minisign` tool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

struct ArchiveEntry {
    enum class Kind { file, dir, symlink, hardlink, chardev, fifo };
    Kind kind = Kind::file;
    std::string name;
    std::string content;  // file: its bytes; symlink, hardlink: the target
    int mode = 0644;
};

// Writes the entries, in order, as a pax tar compressed with gzip.
void write_tar_gz(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries);

// A package of the per-user archive's shape: kelvora-desktop-<version>/ with a program, the web
// extension and install.sh.
std::vector<ArchiveEntry> program_tree(const std::string& version);

// Is the `minisign` tool there?
bool have_minisign();

struct MinisignPair {
    std::filesystem::path secret;
    std::filesystem::path pub;
    std::string pub_base64;  // Base64 of the whole public-key file, as a build setting holds it
    std::string key_line;    // the second line of the public-key file
};

// A key pair without a password, made in `dir` under `name`.
MinisignPair make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `file` (prehashed, or legacy with `legacy`) and returns Base64 of the signature file.
std::string minisign_sign(const MinisignPair& key, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy = false);

// Does the tool itself accept the signature (Base64 of the signature file) for `file`?
bool minisign_tool_verifies(const MinisignPair& key, const std::filesystem::path& file,
                            const std::string& signature_base64);

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

}  // namespace kv::test
