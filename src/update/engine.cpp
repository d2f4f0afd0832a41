/*
 * Turns the update manifest into a download and then an install, keeping each package tied to its
 * minisign signature throughout. make_updater checks the settings and key, then builds the hidden
 * Engine. check reads the manifest and returns a descriptor only for a newer version. download
 * streams that package to a hidden part file, verifies it through the same handle and renames it
 * into place, and install reopens and re-verifies it before passing the open file to the system's
 * install road. remove_update_leftovers sweeps part files and packages from earlier runs out of
 * the download folder.
 */
#include "update/engine.hpp"

#include <cstdio>
#include <vector>

#include "base/config.hpp"
#include "base/json.hpp"
#include "platform/package_files.hpp"
#include "shell/app.hpp"
#include "update/install_road.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Ending of the in-progress files: download names them with it and remove_update_leftovers finds
// them by it, so both must agree.
constexpr std::string_view part_suffix = ".part";

bool is_https(std::string_view url) {
    return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

class Engine final : public Updater {
  public:
    // Holds the settings and a key that make_updater has already parsed, so no method here parses
    // the public key.
    Engine(UpdaterSettings settings, MinisignKey key) : settings_(std::move(settings)), key_(key) {}

    Result<std::optional<UpdateDescriptor>> check() override;
    Result<DownloadedUpdate> download(const UpdateDescriptor& update) override;
    Result<Installed> install(const DownloadedUpdate& update, bool restart) override;

  private:
    // The signature over the open file, read once from its start, and the package it was made
    // for: a genuine package of another version is refused under this one's label.
    Result<PackageDigest> verify(const UpdateDescriptor& update, std::FILE* file) const {
        if (auto v = parse_version(update.version); !v) return err(v.error());
        auto sig = parse_minisign_signature(update.signature);
        if (!sig) return err(sig.error());
        auto digest = verify_minisign(key_, *sig, file, settings_.max_package_bytes);
        if (!digest) return digest;
        // Runs after verify_minisign has checked the global signature over the trusted comment;
        // only then does the comment's naming of the package count for anything.
        if (auto named = check_package_named(sig->trusted_comment, update.version); !named) {
            return err(named.error());
        }
        return digest;
    }

    Result<VerifiedPackage> open_verified(const DownloadedUpdate& update) const {
        // Opens the package again by path, then keeps this handle inside VerifiedPackage, so the
        // install reads exactly the bytes hashed here.
        const fs::path path = text_path(update.package_path);
        auto file = open_package_file(path);
        if (!file) {
            return err("cannot read the update package " + update.package_path + ": " +
                       file.error());
        }
        auto digest = verify(update.descriptor, file->get());
        if (!digest) return err(digest.error());
        return VerifiedPackage{std::move(*file), *digest, update.descriptor.version, path};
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
    // Versions are compared before platforms is looked at, so a manifest that offers nothing newer
    // is not an error even if its platform entries are missing.
    const auto newer = compare_versions(version->get<std::string>(), settings_.current_version);
    if (!newer) return err(newer.error());
    // Zero or less means the manifest's version is not newer: an empty optional, not an error.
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
    // A package address that is not HTTPS fails the whole check rather than being skipped.
    if (!is_https(d.url)) return err("the update package's address is not HTTPS");
    return std::optional<UpdateDescriptor>(std::move(d));
}

Result<DownloadedUpdate> Engine::download(const UpdateDescriptor& update) {
    // A version that is not one could name a path; it never reaches the disk.
    if (auto v = parse_version(update.version); !v) return err(v.error());
    auto sig = parse_minisign_signature(update.signature);
    if (!sig) return err(sig.error());
    // Checked again once the signature is verified; a label that cannot be right costs no
    // download.
    if (auto named = check_package_named(sig->trusted_comment, update.version); !named) {
        return err(named.error());
    }
    if (!is_https(update.url)) return err("the update package's address is not HTTPS");

    std::error_code ec;
    fs::create_directories(settings_.download_dir, ec);
    if (ec) return err("cannot make the download folder: " + ec.message());
    // The final name comes from the version. The part file is a dot-prefixed variant with a random
    // suffix, so two downloads of one version get different part files, and the final name appears
    // only through the rename after verification.
    const fs::path final_path = settings_.download_dir / package_file_name(update.version);
    const fs::path part = settings_.download_dir / ("." + package_file_name(update.version) + "." +
                                                    random_suffix() + std::string(part_suffix));

    auto client = service_client(settings_.service);
    if (!client) return err(client.error());
    // A package may take long on a slow line: only the stall rule ends its download.
    client->set_deadline(std::nullopt);
    // Read back through the same handle for the check: what is kept is what was checked.
    auto created = create_package_file(part);
    if (!created) {
        return err("cannot write the update package to " + path_text(part) + ": " +
                   created.error());
    }
    FileHandle out = std::move(*created);

    std::uint64_t size = 0;
    bool too_large = false;
    bool write_failed = false;
    // Checks the cap before writing, so the part file stays within max_package_bytes. With a 256
    // MiB cap and 255.5 MiB written, a 1 MiB piece sets too_large and returns false without being
    // written.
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
    const bool flushed = flush_package_file(out.get()).ok();

    // Each failure closes the handle before removing the part file, and it ignores an error from
    // the removal.
    auto fail = [&](std::string text) -> Result<DownloadedUpdate> {
        out.reset();
        fs::remove(part, ec);
        return err(std::move(text));
    };
    // Reports in this order: the size cap, then a local write or flush failure, then the
    // transfer's error or status. A flush failure is reported only when the transfer itself
    // returned a status.
    if (too_large) {
        return fail("the update package is larger than " +
                    std::to_string(settings_.max_package_bytes) + " bytes");
    }
    if (write_failed || (status && !flushed)) return fail("cannot write the update package");
    if (!status) return fail(status.error());
    if (*status < 200 || *status > 299) {
        return fail("Download request failed with status: " + std::to_string(*status));
    }
    // Verified through the still-open handle before it is closed, so the file that is renamed is
    // the one that was hashed.
    if (auto ok = verify(update, out.get()); !ok) return fail(ok.error());
    out.reset();
    fs::rename(part, final_path, ec);
    if (ec) return fail("cannot keep the update package: " + ec.message());
    // The size is the count of bytes the sink wrote.
    return DownloadedUpdate{update, path_text(final_path), size};
}

Result<Installed> Engine::install(const DownloadedUpdate& update, bool restart) {
    // Asked before the package is even opened.
    if (auto can = can_install_here(settings_); !can) return err(can.error());
    auto package = open_verified(update);
    if (!package) return err(package.error());
    auto installed = install_package(*package, settings_, restart);
    if (!installed) return installed;
    // An installer that was handed the package runs from it; the next start clears it away.
    if (!installed->handed_over) {
        package->file.reset();
        // The handle is closed before the file is removed, and a failed removal is ignored.
        std::error_code ec;
        fs::remove(package->path, ec);
    }
    return installed;
}

}  // namespace

// Leaves program and data_dir empty, and max_package_bytes at its default of 256 MiB.
UpdaterSettings update_settings(const App& app) {
    UpdaterSettings s;
    s.service = app.service;
    s.endpoint = std::string(config::update_endpoint);
    s.pubkey = std::string(config::update_pubkey);
    s.current_version = std::string(config::version);
    s.download_dir = app.folders.state / "updates";
    return s;
}

// Checks what an Engine relies on before one exists: an HTTPS endpoint, a current version that
// parses, a download folder and a key that parses.
Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings) {
    if (!is_https(settings.endpoint)) return err("the update address is not HTTPS");
    if (auto v = parse_version(settings.current_version); !v) return err(v.error());
    if (settings.download_dir.empty()) return err("no folder to download updates into");
    auto key = parse_minisign_key(settings.pubkey);
    if (!key) return err(key.error());
    return std::unique_ptr<Updater>(std::make_unique<Engine>(settings, *key));
}

Status can_update_itself(const UpdaterSettings& settings) {
    return can_install_here(settings);
}

// Collects the matches first and removes them after the walk, so removal does not disturb the
// iterator. A directory error ends the walk without a report, and each removal's error is ignored.
void remove_update_leftovers(const UpdaterSettings& settings) {
    std::error_code ec;
    std::vector<fs::path> stale;
    const std::string prefix = std::string(install_folder) + "-";
    const std::string ending(package_ending);
    for (auto it = fs::directory_iterator(settings.download_dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        const bool part = name.starts_with("." + prefix) && name.ends_with(part_suffix);
        const bool package = name.starts_with(prefix) && name.ends_with(ending);
        if (part || package) stale.push_back(it->path());
    }
    for (const auto& path : stale) fs::remove(path, ec);
    // Runs even when the download folder could not be read.
    remove_install_leftovers(settings);
}

}  // namespace kv
