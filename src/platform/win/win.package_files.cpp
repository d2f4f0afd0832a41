// The package files of platform/package_files.hpp on Windows: Win32 handles with the sharing
// that keeps others from changing the file, turned into C streams for the checks.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "platform/files.hpp"
#include "platform/package_files.hpp"

namespace kv {

namespace {

Result<FileHandle> open_as_stream(const std::filesystem::path& file, DWORD access,
                                  DWORD disposition, int crt_flags, const char* mode) {
    // Only reading is shared: no one else may write, rename or delete the file while it is open.
    HANDLE h = CreateFileW(file.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err(os_error_text(static_cast<int>(GetLastError())));
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), crt_flags);
    if (fd < 0) {
        CloseHandle(h);
        return err("cannot use the file's handle");
    }
    // From here the stream owns the descriptor, and the descriptor the handle.
    std::FILE* stream = _fdopen(fd, mode);
    if (!stream) {
        _close(fd);
        return err("cannot use the file's handle");
    }
    return FileHandle(stream);
}

}  // namespace

Result<FileHandle> create_package_file(const std::filesystem::path& file) {
    return open_as_stream(file, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR | _O_BINARY,
                          "w+b");
}

Result<FileHandle> open_package_file(const std::filesystem::path& file) {
    return open_as_stream(file, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY, "rb");
}

Status flush_package_file(std::FILE* file) {
    if (std::fflush(file) != 0) return err("cannot write the file");
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
        return err(os_error_text(static_cast<int>(GetLastError())));
    }
    return {};
}

}  // namespace kv
