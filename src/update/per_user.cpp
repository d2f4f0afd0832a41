#include "update/per_user.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config.hpp"
#include "platform/files.hpp"
#include "update/engine.hpp"
#include "update/install_road.hpp"
#include "update/unpack.hpp"

namespace kv {

namespace fs = std::filesystem;

const std::string_view update_target = "linux-x86_64";
const std::string_view package_ending = "-linux-x86_64.tar.gz";

namespace {

constexpr std::string_view incoming_prefix = ".incoming-";
constexpr std::string_view replaced_prefix = ".old-";
constexpr std::string_view link_prefix = ".current-";

std::string errno_text() {
    return os_error_text(errno);
}

// Writes a file's or folder's content and its entries to the disk. Without it a power cut soon
// after an update can leave the new version's files empty while `current` already names them.
Status flush_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err("cannot open " + path.string() + ": " + errno_text());
    const int rc = ::fsync(fd);
    const std::string text = rc == 0 ? "" : errno_text();
    ::close(fd);
    if (rc != 0) return err("cannot write " + path.string() + " to the disk: " + text);
    return {};
}

// Every file and folder below `root`, and `root` itself; links live in their folder's entries.
Status flush_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status) || fs::is_directory(status)) {
            if (auto ok = flush_path(it->path()); !ok) return ok;
        }
    }
    if (ec) return err("cannot read " + root.string() + ": " + ec.message());
    return flush_path(root);
}

// Swaps two paths in one step, so that neither is ever missing. Where the file system cannot,
// the old one is moved aside first: for a moment the name is free, never half written.
Status exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return err("cannot put " + b.string() + " in place: " + errno_text());
    }
    const fs::path aside = b.parent_path() / (std::string(replaced_prefix) + random_suffix());
    if (::rename(b.c_str(), aside.c_str()) != 0) {
        return err("cannot move " + b.string() + " aside: " + errno_text());
    }
    if (::rename(a.c_str(), b.c_str()) != 0) {
        const std::string text = errno_text();
        ::rename(aside.c_str(), b.c_str());
        return err("cannot put " + b.string() + " in place: " + text);
    }
    if (::rename(aside.c_str(), a.c_str()) != 0) {
        std::error_code ec;
        fs::remove_all(aside, ec);
    }
    return {};
}

// Points `link` at `target` in one rename: a start at any moment finds either the old target or
// the new one, never a missing or half-made link.
Status switch_link(const fs::path& link, const fs::path& target) {
    const fs::path temp = link.parent_path() / (std::string(link_prefix) + random_suffix());
    std::error_code ec;
    fs::create_symlink(target, temp, ec);
    if (ec) return err("cannot point to the new version: " + ec.message());
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        const std::string text = "cannot switch to the new version: " + errno_text();
        fs::remove(temp, ec);
        return err(text);
    }
    return {};
}

bool is_program(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The version folders past `keep`, and what an install of ours left half done. The staging
// folders of a running install.sh (".<version>.new.*") are its own to clear.
void remove_versions_but(const fs::path& versions, const std::set<std::string>& keep,
                         bool versions_too) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(incoming_prefix) || name.starts_with(replaced_prefix)) {
            doomed.push_back(it->path());
        } else if (versions_too && !name.starts_with(".") && !keep.contains(name)) {
            doomed.push_back(it->path());
        }
    }
    for (const auto& path : doomed) fs::remove_all(path, ec);
}

}  // namespace

Result<fs::path> per_user_install(const fs::path& program, const fs::path& data_dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (ec) return err("cannot tell where this program is installed: " + ec.message());
    const auto cannot = [&] {
        return err("this copy of " + std::string(config::product_name) +
                   " Desktop cannot update itself: it runs from " + real.string() +
                   ", not from a per-user install (" +
                   (data_dir / install_folder / "versions").string() +
                   "); a system package is updated by the system's package manager");
    };
    if (data_dir.empty()) return cannot();
    const fs::path root = fs::canonical(data_dir / install_folder, ec);
    if (ec) return cannot();
    if (real.filename() != program_file || real.parent_path().parent_path() != root / "versions") {
        return cannot();
    }
    return root;
}

Result<fs::path> install_per_user(VerifiedPackage& package, const fs::path& program,
                                  const fs::path& data_dir) {
    auto root = per_user_install(program, data_dir);
    if (!root) return err(root.error());
    const std::string& version = package.version;
    std::error_code ec;
    const fs::path versions = *root / "versions";
    const fs::path target = versions / version;
    const fs::path running = fs::canonical(program, ec).parent_path();
    if (ec) return err("cannot tell where this program is installed: " + ec.message());
    if (fs::equivalent(target, running, ec))
        return err("version " + version + " is the one running");

    // The new tree is made whole beside the others; nothing in use is touched until it is.
    const fs::path staging =
        versions / (std::string(incoming_prefix) + version + "-" + random_suffix());
    const std::string top = std::string(install_folder) + "-" + version;
    if (auto ok = unpack_package(package.file.get(), top, staging, package.digest); !ok) {
        return err(ok.error());
    }
    const auto drop = [&](std::string text) -> Result<fs::path> {
        fs::remove_all(staging, ec);
        return err(std::move(text));
    };
    if (!is_program(staging / program_file)) return drop("the update package holds no program");
    if (auto ok = flush_tree(staging); !ok) return drop(ok.error());

    // A tree of this version may be there already (install.sh ran while this one was running),
    // maybe with `current` pointing at it: it is swapped out, never emptied first.
    const bool replacing = fs::exists(fs::symlink_status(target, ec));
    if (replacing) {
        if (auto ok = exchange(staging, target); !ok) return drop(ok.error());
        fs::remove_all(staging, ec);  // the replaced tree
    } else if (::rename(staging.c_str(), target.c_str()) != 0) {
        return drop("cannot move the new version in place: " + errno_text());
    }
    if (auto ok = flush_path(versions); !ok) return err(ok.error());

    std::string previous;
    if (auto before = fs::read_symlink(*root / "current", ec); !ec) {
        previous = before.filename().string();
    }
    if (auto ok = switch_link(*root / "current", fs::path("versions") / version); !ok)
        return err(ok.error());
    if (auto ok = flush_path(*root); !ok) return err(ok.error());

    // The version before stays for going back, the running one for as long as it runs (its web
    // processes still load their extension from its folder); older ones go.
    remove_versions_but(versions, {version, previous, running.filename().string()}, true);
    return target / program_file;
}

void remove_per_user_leftovers(const fs::path& program, const fs::path& data_dir) {
    auto root = per_user_install(program, data_dir);
    if (!root) return;
    remove_versions_but(*root / "versions", {}, false);
    std::error_code ec;
    std::vector<fs::path> links;
    for (auto it = fs::directory_iterator(*root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->path().filename().string().starts_with(link_prefix)) links.push_back(it->path());
    }
    for (const auto& link : links) fs::remove(link, ec);
}

// ---- the Linux road of update/install_road.hpp ------------------------------------------------

namespace {

fs::path default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return fs::path(home) / ".local" / "share";
    }
    return {};
}

fs::path program_of(const UpdaterSettings& s) {
    return s.program.empty() ? fs::path("/proc/self/exe") : s.program;
}

fs::path data_dir_of(const UpdaterSettings& s) {
    return s.data_dir.empty() ? default_data_dir() : s.data_dir;
}

}  // namespace

Status can_install_here(const UpdaterSettings& settings) {
    auto root = per_user_install(program_of(settings), data_dir_of(settings));
    if (!root) return err(root.error());
    return {};
}

Result<Installed> install_package(VerifiedPackage& package, const UpdaterSettings& settings, bool) {
    auto program = install_per_user(package, program_of(settings), data_dir_of(settings));
    if (!program) return err(program.error());
    return Installed{*program, false};
}

void remove_install_leftovers(const UpdaterSettings& settings) {
    remove_per_user_leftovers(program_of(settings), data_dir_of(settings));
}

}  // namespace kv
