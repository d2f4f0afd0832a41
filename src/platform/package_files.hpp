// Files that hold an update package, opened so that what is checked is what is kept and what is
// installed: a download is written and read back through one handle, and an install opens the
// package once, checks it through that handle and installs from it. On Windows the open package
// is also held against everyone else: while it is open nobody can change, replace or delete it,
// so an installer started from its path runs the bytes that were checked. One implementation per
// system (posix/, win/).
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace kv {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Creates `file`, which must not exist yet, for writing and reading back (binary). Others may
// read it meanwhile, never write it.
Result<FileHandle> create_package_file(const std::filesystem::path& file);

// Opens `file` for reading (binary). On Windows others may read it or run it while it is open;
// writing, renaming and deleting it fail until it is closed.
Result<FileHandle> open_package_file(const std::filesystem::path& file);

// Writes what is buffered for `file`, and the system's cache of it, to the disk.
Status flush_package_file(std::FILE* file);

// A path as UTF-8 text, for messages and records. (path::string() speaks the ANSI code page on
// Windows and fails on names it cannot spell, such as a user folder named in Bengali.)
inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The path that UTF-8 `text` spells.
inline std::filesystem::path text_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kv
