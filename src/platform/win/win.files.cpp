// The file operations of platform/files.hpp on Windows.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/win/win.text.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A file handle that is closed on every path.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Closes now, so that a failing close is seen.
    bool close() { return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

  private:
    HANDLE h_;
};

std::string last_os_error() {
    return os_error_text(static_cast<int>(GetLastError()));
}

// Someone else holds the file for a moment (a virus scanner, the search indexer, a reader that
// did not share deletion): worth another try shortly.
bool held_by_another(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}

// A file that is open cannot be renamed over, even when it was opened with delete sharing (the
// POSIX rename of newer NTFS aside). Our own reads and renames take turns here, so that the
// threads of this process that read a file (a kitchen cycle, a receipt) never make a save of it
// fail; other programs holding a file for a moment are waited out by retrying.
std::shared_mutex& read_or_rename() {
    static std::shared_mutex m;
    return m;
}

// Six letters or digits, as the sweep of stale temporary files expects them.
std::wstring temp_suffix() {
    static constexpr wchar_t letters[] =
        L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::wstring s;
    for (int i = 0; i < 6; ++i) s.push_back(letters[pick(random)]);
    return s;
}

}  // namespace

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = win::to_utf8(std::wstring_view(buffer, n)).value_or("");
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) text = "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

Status write_file_atomic(const fs::path& file, std::string_view bytes,
                         const std::function<Status()>& before_rename) {
    // Saves take turns: one save's sweep of stale temporary files must not take another's. (The
    // temporary names are random as well, for saves from other processes.)
    static std::mutex turns;
    std::lock_guard turn(turns);

    // A symbolic link in the file's place is replaced by the file itself: on Windows only an
    // administrator or developer mode makes links, and settings are never kept behind one.
    detail::remove_stale_temps(file);
    // The new file carries the old one's visible attributes (a hidden file stays hidden).
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    const DWORD old = GetFileAttributesW(file.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY)) {
        attributes = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    }

    std::wstring tmp;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = file.native() + L"." + temp_suffix();
        created =
            CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    Handle out(created);
    if (!out.valid()) return err(last_os_error());
    auto abandon = [&](std::string text) -> Status {
        if (out.valid()) out.close();
        DeleteFileW(tmp.c_str());
        return err(std::move(text));
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(out.get(), bytes.data() + done, chunk, &n, nullptr)) {
            return abandon(last_os_error());
        }
        if (n == 0) return abandon(os_error_text(ERROR_WRITE_FAULT));
        done += n;
    }
    // The data must be on the disk before the new name points at it, or a crash right after the
    // rename could leave an empty file where the old content was.
    if (!FlushFileBuffers(out.get())) return abandon(last_os_error());
    if (!out.close()) return abandon(last_os_error());
    if (before_rename) {
        if (Status s = before_rename(); !s) return abandon(s.error());
    }
    // Write-through: the call returns once the rename itself is on the disk.
    constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    for (int attempt = 0;; ++attempt) {
        DWORD code = 0;
        {
            std::unique_lock renaming(read_or_rename());
            if (MoveFileExW(tmp.c_str(), file.c_str(), flags)) return {};
            code = GetLastError();
        }
        if (!held_by_another(code) || attempt == 20) {
            return abandon(os_error_text(static_cast<int>(code)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Status remove_file_durably(const fs::path& file) {
    for (int attempt = 0;; ++attempt) {
        DWORD code = 0;
        {
            std::unique_lock removing(read_or_rename());
            if (DeleteFileW(file.c_str())) break;
            code = GetLastError();
        }
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) break;
        if (!held_by_another(code) || attempt == 20) {
            return err(os_error_text(static_cast<int>(code)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // NTFS logs the removal in its own journal; flushing the folder's handle writes that out now.
    // Not every file system (or Wine) lets a folder be flushed: the removal stands either way.
    const fs::path folder = file.parent_path().empty() ? fs::path(L".") : file.parent_path();
    Handle dir(CreateFileW(folder.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (dir.valid()) (void)FlushFileBuffers(dir.get());
    return {};
}

bool append_to_file(const fs::path& file, std::string_view bytes) noexcept {
    // Append-only access: Windows puts every write at the end of the file as it is at that
    // moment, so that other processes appending at the same time never tear lines apart. Wine
    // seeks and then writes, so the threads of this process (the commands, the kitchen loop, the
    // update task) also take turns.
    static std::mutex turns;
    std::lock_guard turn(turns);
    Handle h(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return false;
    DWORD n = 0;
    if (!WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
        return false;
    }
    return n == bytes.size() && h.close();
}

Result<std::string> read_regular_file(const fs::path& file, std::size_t limit) {
    std::shared_lock reading(read_or_rename());
    // Every sharing mode: a save that renames over the file, or a delete, must not fail because
    // this read is under way. A folder does not open without backup semantics.
    Handle h(CreateFileW(file.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return err(last_os_error());
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return err("not a plain file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return err(last_os_error());
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit) {
        return err("file too large");
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return err(last_os_error());
        if (n == 0) break;
        bytes.append(buf, n);
        // It grew while being read.
        if (bytes.size() > limit) return err("file too large");
    }
    return bytes;
}

}  // namespace kv
