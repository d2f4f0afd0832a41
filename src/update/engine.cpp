#include "update/engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "base/config.hpp"
#include "base/json.hpp"
#include "shell/app.hpp"
#include "update/minisign.hpp"
#include "update/unpack.hpp"
#include "update/version.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(alphabet[rd() % 36]);
    return s;
}

bool is_https(std::string_view url) {
    return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

std::string package_name(const std::string& version) {
    return std::string(install_folder) + "-" + version + "-" + std::string(update_target) +
           ".tar.gz";
}

fs::path default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return fs::path(home) / ".local" / "share";
    }
    return {};
}

class Engine final : public Updater {
  public:
    Engine(UpdaterSettings settings, MinisignKey key) : settings_(std::move(settings)), key_(key) {}

    Result<std::optional<UpdateDescriptor>> check() override;
    Result<DownloadedUpdate> download(const UpdateDescriptor& update) override;
    Result<fs::path> install(const DownloadedUpdate& update) override;

  private:
    Status verify(const UpdateDescriptor& update, const fs::path& file) const {
        auto sig = parse_minisign_signature(update.signature);
        if (!sig) return Status(err(sig.error()));
        return verify_minisign(key_, *sig, file, settings_.max_package_bytes);
    }

    UpdaterSettings settings_;
    MinisignKey key_;
};

Result<std::optional<UpdateDescriptor>> Engine::check() {
    auto client = service_client(settings_.service);
    if (!client) return err(client.error());
    auto response = client->get(settings_.endpoint, {"Accept: application/json"});
    if (!response) return err(response.error());
    if (response->status < 200 || response->status > 299) {
        return err("Update manifest request failed with status: " +
                   std::to_string(response->status));
    }
    auto parsed = parse_json(response->body, "the update manifest");
    if (!parsed) return err(parsed.error());
    const Json manifest = std::move(*parsed);
    if (!manifest.is_object()) {
        return err("the update manifest is not a JSON object");
    }
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) {
        return err("the update manifest has no version");
    }
    const auto newer = compare_versions(version->get<std::string>(), settings_.current_version);
    if (!newer) return err(newer.error());
    if (*newer <= 0) return std::optional<UpdateDescriptor>();

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        return err("the update manifest has no platforms");
    }
    auto entry = platforms->find(std::string(update_target));
    if (entry == platforms->end() || !entry->is_object()) {
        return err("the update manifest has no package for " + std::string(update_target));
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() ||
        !signature->is_string()) {
        return err("the update manifest's " + std::string(update_target) +
                   " entry lacks its url or signature");
    }
    UpdateDescriptor d{version->get<std::string>(), url->get<std::string>(),
                       signature->get<std::string>()};
    if (!is_https(d.url)) return err("the update package's address is not HTTPS");
    return std::optional<UpdateDescriptor>(std::move(d));
}

Result<DownloadedUpdate> Engine::download(const UpdateDescriptor& update) {
    // A version that is not one could name a path; it never reaches the disk.
    if (auto v = parse_version(update.version); !v) return err(v.error());
    if (auto sig = parse_minisign_signature(update.signature); !sig) return err(sig.error());
    if (!is_https(update.url)) return err("the update package's address is not HTTPS");

    std::error_code ec;
    fs::create_directories(settings_.download_dir, ec);
    if (ec) return err("cannot make the download folder: " + ec.message());
    const fs::path final_path = settings_.download_dir / package_name(update.version);
    const fs::path part =
        settings_.download_dir / ("." + package_name(update.version) + "." + random_suffix());

    auto client = service_client(settings_.service);
    if (!client) return err(client.error());
    // A package may take long on a slow line: only the stall rule ends its download.
    client->set_deadline(std::nullopt);
    std::unique_ptr<std::FILE, FileClose> out(std::fopen(part.c_str(), "wbx"));
    if (!out) return err("cannot write the update package to " + part.string());

    std::uint64_t size = 0;
    bool too_large = false;
    bool write_failed = false;
    auto sink = [&](std::string_view piece) {
        if (size + piece.size() > settings_.max_package_bytes) {
            too_large = true;
            return false;
        }
        if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
            write_failed = true;
            return false;
        }
        size += piece.size();
        return true;
    };
    const std::function<bool(std::string_view)> stream = sink;
    auto status = client->get_streamed(update.url, {}, stream);
    const bool flushed = std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    out.reset();

    auto fail = [&](std::string text) -> Result<DownloadedUpdate> {
        fs::remove(part, ec);
        return err(std::move(text));
    };
    if (too_large) {
        return fail("the update package is larger than " +
                    std::to_string(settings_.max_package_bytes) + " bytes");
    }
    if (write_failed || (status && !flushed)) return fail("cannot write the update package");
    if (!status) return fail(status.error());
    if (*status < 200 || *status > 299) {
        return fail("Download request failed with status: " + std::to_string(*status));
    }
    if (auto ok = verify(update, part); !ok) return fail(ok.error());
    fs::rename(part, final_path, ec);
    if (ec) return fail("cannot keep the update package: " + ec.message());
    return DownloadedUpdate{update, final_path.string(), size};
}

Result<fs::path> Engine::install(const DownloadedUpdate& update) {
    const fs::path program =
        settings_.program.empty() ? fs::path("/proc/self/exe") : settings_.program;
    const fs::path data = settings_.data_dir.empty() ? default_data_dir() : settings_.data_dir;
    auto root = per_user_install(program, data);
    if (!root) return err(root.error());

    const std::string& version = update.descriptor.version;
    if (auto v = parse_version(version); !v) return err(v.error());
    const fs::path package = update.package_path;
    if (auto ok = verify(update.descriptor, package); !ok) return err(ok.error());

    std::error_code ec;
    const fs::path versions = *root / "versions";
    const fs::path target = versions / version;
    const fs::path running = fs::canonical(program, ec).parent_path();
    if (fs::exists(target, ec)) {
        if (fs::equivalent(target, running, ec)) {
            return err("version " + version + " is the one running");
        }
        // A folder left by an earlier try of this same version: the package replaces it.
        fs::remove_all(target, ec);
        if (ec) return err("cannot replace " + target.string() + ": " + ec.message());
    }
    const fs::path staging = versions / (".incoming-" + version + "-" + random_suffix());
    const std::string top = std::string(install_folder) + "-" + version;
    if (auto ok = unpack_package(package, top, staging); !ok) return err(ok.error());

    struct stat st {};
    const fs::path new_program = staging / program_file;
    if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        fs::remove_all(staging, ec);
        return err("the update package holds no program");
    }
    fs::rename(staging, target, ec);
    if (ec) {
        const std::string text = "cannot move the new version in place: " + ec.message();
        fs::remove_all(staging, ec);
        return err(text);
    }

    // The link is made under a name of its own and renamed over `current`: a start at any moment
    // finds either the old version or the new one, never a half-made link.
    const fs::path temp_link = *root / (".current-" + random_suffix());
    fs::create_symlink(fs::path("versions") / version, temp_link, ec);
    if (ec) return err("cannot point to the new version: " + ec.message());
    if (::rename(temp_link.c_str(), (*root / "current").c_str()) != 0) {
        const std::string text =
            std::string("cannot switch to the new version: ") + std::strerror(errno);
        fs::remove(temp_link, ec);
        return err(text);
    }
    fs::remove(package, ec);
    return target / program_file;
}

}  // namespace

UpdaterSettings update_settings(const App& app) {
    UpdaterSettings s;
    s.service = production_service();
    s.endpoint = std::string(config::update_endpoint);
    s.pubkey = std::string(config::update_pubkey);
    s.current_version = std::string(config::version);
    s.download_dir = app.folders.state / "updates";
    return s;
}

Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings) {
    if (!is_https(settings.endpoint)) return err("the update address is not HTTPS");
    if (auto v = parse_version(settings.current_version); !v) return err(v.error());
    if (settings.download_dir.empty()) return err("no folder to download updates into");
    auto key = parse_minisign_key(settings.pubkey);
    if (!key) return err(key.error());
    return std::unique_ptr<Updater>(std::make_unique<Engine>(settings, *key));
}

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

}  // namespace kv
