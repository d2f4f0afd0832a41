// The file operations of platform/files.hpp on Linux.
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A file descriptor that is closed on every path.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failing close (a late write error on some file systems) is seen.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

std::string last_os_error() {
    return os_error_text(errno);
}

// Where the bytes really go: a file that is a link (to a shared or managed copy) stays a link,
// and its target is replaced instead.
fs::path link_target(const fs::path& file) {
    fs::path at = file;
    for (int i = 0; i < 40; ++i) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) break;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) break;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

}  // namespace

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Status write_file_atomic(const fs::path& requested, std::string_view bytes,
                         const std::function<Status()>& before_rename) {
    // Saves take turns: one save's sweep of stale temporary files must not take another's.
    static std::mutex turns;
    std::lock_guard turn(turns);

    const fs::path file = link_target(requested);
    detail::remove_stale_temps(file);
    // The new file gets the old one's permissions (mkstemp makes it 0600).
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

    std::string tmp_name = file.string() + ".XXXXXX";
    Fd fd(::mkstemp(tmp_name.data()));
    if (fd.get() < 0) return err(last_os_error());
    const fs::path tmp(tmp_name);
    auto abandon = [&](std::string text) -> Status {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return err(std::move(text));
    };
    if (::fchmod(fd.get(), mode) != 0) return abandon(last_os_error());

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? last_os_error() : os_error_text(EIO));
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the new name points at it, or a crash right after the
    // rename could leave an empty file where the old content was.
    if (::fsync(fd.get()) != 0) return abandon(last_os_error());
    if (!fd.close()) return abandon(last_os_error());
    if (before_rename) {
        if (Status s = before_rename(); !s) return abandon(s.error());
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return abandon(last_os_error());

    // Make the rename itself durable; the content is already complete either way.
    Fd dir(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

Status remove_file_durably(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(last_os_error());
    Fd dir(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return err(last_os_error());
    if (::fsync(dir.get()) != 0) return err(last_os_error());
    return {};
}

bool append_to_file(const fs::path& file, std::string_view bytes) noexcept {
    // O_APPEND and one write: other writers may append to the same file at the same time
    // without tearing lines apart.
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size()) && fd.close();
}

Result<std::string> read_regular_file(const fs::path& file, std::size_t limit) {
    // Opened without blocking, so that a FIFO (or a device) in its place cannot hold anyone up;
    // it is refused right after.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return err(last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
    if (!S_ISREG(st.st_mode)) return err("not a plain file");
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
        return err("file too large");
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(last_os_error());
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
        // It grew while being read.
        if (bytes.size() > limit) return err("file too large");
    }
    return bytes;
}

}  // namespace kv
