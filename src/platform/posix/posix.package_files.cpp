// The package files of platform/package_files.hpp on Linux.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "platform/files.hpp"
#include "platform/package_files.hpp"

namespace kv {

Result<FileHandle> create_package_file(const std::filesystem::path& file) {
    // "x": fails when the name is taken (a link planted there included), never writes through it.
    FileHandle f(std::fopen(file.c_str(), "w+bx"));
    if (!f) return err(os_error_text(errno));
    return f;
}

Result<FileHandle> open_package_file(const std::filesystem::path& file) {
    FileHandle f(std::fopen(file.c_str(), "rb"));
    if (!f) return err(os_error_text(errno));
    return f;
}

Status flush_package_file(std::FILE* file) {
    if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) return err(os_error_text(errno));
    return {};
}

}  // namespace kv
