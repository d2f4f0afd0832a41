#include "printing/print_cfg.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kv {

namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += len;
    }
    return true;
}

// Reads the settings straight from the parser's events, so that a repeated key is seen (a
// document tree would silently keep only one of them) and skipped values cost nothing.
class CfgReader {
  public:
    using J = nlohmann::json;
    using number_integer_t = J::number_integer_t;
    using number_unsigned_t = J::number_unsigned_t;
    using number_float_t = J::number_float_t;
    using string_t = J::string_t;
    using binary_t = J::binary_t;

    PrintCfg cfg;

    bool null() { return scalar(Kind::null); }
    bool boolean(bool) { return scalar(Kind::other); }
    bool number_integer(number_integer_t) { return scalar(Kind::other); }  // carries a sign
    bool number_unsigned(number_unsigned_t v) {
        unsigned_ = v;
        return scalar(Kind::unsigned_int);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::other); }
    bool string(string_t& s) {
        string_ = &s;
        return scalar(Kind::string);
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        Frame& f = frames_.back();
        if (f.role == Role::skip) return true;
        if (!f.keys.insert(k).second) return false;  // the same key twice
        if (f.role == Role::stations) {
            f.station = k;
        } else if (k == "receipt") {
            f.next = Slot::receipt;
        } else if (k == "shop") {
            f.next = Slot::shop;
        } else if (k == "stations") {
            f.next = Slot::stations;
        } else if (k == "raw") {
            f.next = Slot::raw;
        } else {
            f.next = Slot::skip;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Kind { null, string, unsigned_int, other };
    enum class Role { top, stations, raw, skip };
    enum class Slot { root, receipt, shop, stations, raw, station_value, raw_item, skip, invalid };

    struct Frame {
        Frame(Role r, bool is_object) : role(r), object(is_object) {}
        Role role;
        bool object = false;
        std::size_t count = 0;  // values seen in an array
        Slot next = Slot::skip;
        std::set<std::string> keys;
        std::string station;
    };

    // Which part of the settings the value that starts now fills.
    Slot take_slot() {
        if (frames_.empty()) return Slot::root;
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::top:
                if (f.object) return f.next;
                switch (f.count++) {
                    case 0:
                        return Slot::receipt;
                    case 1:
                        return Slot::shop;
                    case 2:
                        return Slot::stations;
                    case 3:
                        return Slot::raw;
                    default:
                        return Slot::invalid;  // a fifth element
                }
            case Role::stations:
                return Slot::station_value;
            case Role::raw:
                return Slot::raw_item;
            case Role::skip:
                return Slot::skip;
        }
        return Slot::invalid;
    }

    bool scalar(Kind kind) {
        switch (take_slot()) {
            case Slot::receipt:
                if (kind == Kind::null) {
                    cfg.receipt.reset();
                    return true;
                }
                if (kind != Kind::string) return false;
                cfg.receipt = *string_;
                return true;
            case Slot::shop:
                if (kind != Kind::unsigned_int) return false;
                cfg.shop = unsigned_;
                return true;
            case Slot::station_value:
                if (kind != Kind::string) return false;
                cfg.stations[frames_.back().station] = *string_;
                return true;
            case Slot::raw_item:
                if (kind != Kind::string) return false;
                cfg.raw.insert(*string_);
                return true;
            case Slot::skip:
                return true;
            default:
                return false;
        }
    }

    bool open(bool object) {
        // Nothing of ours nests this deep; a file that does is not a settings file.
        if (frames_.size() >= json_depth_cap) return false;
        switch (take_slot()) {
            case Slot::root:
                frames_.emplace_back(Role::top, object);
                return true;
            case Slot::stations:
                if (!object) return false;
                frames_.emplace_back(Role::stations, true);
                return true;
            case Slot::raw:
                if (object) return false;
                frames_.emplace_back(Role::raw, false);
                return true;
            case Slot::skip:
                frames_.emplace_back(Role::skip, object);
                return true;
            default:
                return false;
        }
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    std::string* string_ = nullptr;
    std::uint64_t unsigned_ = 0;
};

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

}  // namespace

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

PrintCfg parse_print_cfg(std::string_view bytes) {
    // The parser would step over a byte-order mark silently; the file never has one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {};
    if (!valid_utf8(bytes)) return {};
    // The parser reads a NUL byte as the end of its input; in the file it is just a stray byte.
    if (bytes.find('\0') != std::string_view::npos) return {};
    CfgReader reader;
    try {
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader)) return {};
    } catch (const std::exception&) {
        return {};
    }
    return std::move(reader.cfg);
}

Result<std::string> serialize_print_cfg(const PrintCfg& cfg) {
    Json doc = Json::object();
    doc["receipt"] = cfg.receipt ? Json(*cfg.receipt) : Json(nullptr);
    doc["shop"] = cfg.shop;
    Json stations = Json::object();
    for (const auto& [id, printer] : cfg.stations) stations.emplace(id, printer);
    doc["stations"] = std::move(stations);
    Json raw = Json::array();
    for (const auto& printer : cfg.raw) raw.push_back(printer);
    doc["raw"] = std::move(raw);
    try {
        return doc.dump();
    } catch (const Json::type_error&) {
        return err("printer settings hold text that is not valid UTF-8");
    }
}

PrintCfg load_print_cfg(const fs::path& config_folder) {
    if (config_folder.empty()) return {};
    std::ifstream in(config_folder / print_cfg_file, std::ios::binary);
    if (!in) return {};
    std::string bytes;
    try {
        // A read error (a folder in the file's place, a failing disk) throws from the stream
        // buffer whatever the stream's exception mask says.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
    if (in.bad()) return {};
    return parse_print_cfg(bytes);
}

namespace {

// Where the bytes really go: a settings file that is a link (to a shared or managed copy) stays a
// link, and its target is replaced instead.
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

bool temp_suffix(std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Temporary files of ours that a crash between the write and the rename left behind: the name
// mkstemp gives ("<name>.XXXXXX") and a plain file.
void remove_stale_temps(const fs::path& file) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const std::string prefix = file.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) ||
            !temp_suffix(std::string_view(name).substr(prefix.size()))) {
            continue;
        }
        std::error_code kind;
        if (!it->is_symlink(kind) && it->is_regular_file(kind)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

Status write_file_atomic(const fs::path& requested, std::string_view bytes,
                         const std::function<Status()>& before_rename) {
    // Saves take turns: one save's sweep of stale temporary files must not take another's.
    static std::mutex turns;
    std::lock_guard turn(turns);

    const fs::path file = link_target(requested);
    remove_stale_temps(file);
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
    // rename could leave an empty file where the settings were.
    if (::fsync(fd.get()) != 0) return abandon(last_os_error());
    if (!fd.close()) return abandon(last_os_error());
    if (before_rename) {
        if (Status s = before_rename(); !s) return abandon(s.error());
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return abandon(last_os_error());

    // Make the rename itself durable; the settings are already complete either way.
    Fd dir(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

Status save_print_cfg(const fs::path& config_folder, const PrintCfg& cfg) {
    if (config_folder.empty()) return err("no config folder");
    std::error_code ec;
    fs::create_directories(config_folder, ec);
    if (ec) return err(os_error_text(ec.value()));
    auto text = serialize_print_cfg(cfg);
    if (!text) return err(text.error());
    return write_file_atomic(config_folder / print_cfg_file, *text);
}

}  // namespace kv
