/*
 * Unpacks a gzip tar package into a folder that must not exist yet, keeping every entry below one
 * top folder and refusing absolute paths, "..", escaping links, special files and oversized
 * contents. The FILE* overload makes the folder and names it by its real path, unpack_from sets
 * libarchive to read through read_source, which hashes each byte, and unpack_into writes the
 * entries and then rechecks every link on disk. When a verified digest is given, the rest of the
 * file is hashed after unpacking and must match. On any failure the destination folder is removed
 * whole.
 */
#include "update/unpack.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

namespace kv {

namespace fs = std::filesystem;

namespace {

// Deleters for unique_ptr, so the reader, the disk writer and an opened file are released on every
// early return.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Empty pieces are dropped, so "a//b/" gives {"a","b"} and "/" gives nothing; `start <= size` lets
// the last piece be taken without a trailing slash.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The entry's path below `top`, as components; an error for anything that may not be unpacked.
Result<std::vector<std::string>> inner_path(std::string_view name, std::string_view top) {
    // E.g. "kelvora-desktop-1.2/./bin/x" with that top gives {"bin","x"}; the top folder's own
    // entry gives an empty list.
    if (name.starts_with("/"))
        return err("the package holds an absolute path: " + std::string(name));
    std::vector<std::string> parts;
    for (auto& part : components(name)) {
        if (part == ".") continue;
        // ".." is refused rather than resolved, so no entry can climb at all.
        if (part == "..") return err("the package holds a path with \"..\": " + std::string(name));
        parts.push_back(std::move(part));
    }
    if (parts.empty() || parts.front() != top) {
        return err("the package holds a path outside its program folder: " + std::string(name));
    }
    parts.erase(parts.begin());
    return parts;
}

std::string joined(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path p = dest;
    for (const auto& part : parts) p /= part;
    return p.string();
}

// A symbolic link at `at` (components below the folder) pointing at `target` stays inside.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
    // Walks from the link's own folder: `at` minus its last component. For at {"lib","a.so"},
    // "../bin/x" goes {"lib"} to {} to {"bin","x"} and passes; "../../x" needs a pop from {} and
    // fails.
    if (target.empty() || target.starts_with("/")) return false;
    std::vector<std::string> where(at.begin(), at.end() - 1);
    for (auto& part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
        } else {
            where.push_back(std::move(part));
        }
    }
    return true;
}

// Component by component, so a root "/a/b" does not take "/a/bc" as inside, as a plain text prefix
// would.
bool inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Status unpack_into(archive* in, archive* out, std::string_view top, const fs::path& dest,
                   const UnpackLimits& limits) {
    archive_entry* entry = nullptr;
    std::uintmax_t total = 0;
    std::size_t count = 0;
    for (;;) {
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            return err(std::string("the package is not a readable archive: ") +
                       (archive_error_string(in) ? archive_error_string(in) : "unknown error"));
        }
        // Counted before the check, so at most max_entries entries, the top folder's own entry
        // included.
        if (++count > limits.max_entries) return err("the package holds too many files");

        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return err("the package holds an entry without a name");
        // A copy: setting the path below frees the text libarchive handed out.
        const std::string name = raw_name;
        auto parts = inner_path(name, top);
        if (!parts) return Status(err(parts.error()));

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        const bool is_hardlink = hardlink != nullptr;  // the text itself is replaced below
        if (is_hardlink) {
            // A hard link's target must lie below the top folder and not be that folder; it is
            // rewritten to its full path under `dest` so libarchive links within the new tree.
            auto target = inner_path(hardlink, top);
            if (!target || target->empty()) {
                return err("the package holds a link leaving its folder: " + name);
            }
            archive_entry_set_hardlink(entry, joined(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target)) {
                return err("the package holds a link leaving its folder: " + name);
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return err("the package holds a device or special file: " + name);
        }
        // Only the top folder itself maps to no components; it is skipped since `dest` already
        // stands for it.
        if (parts->empty()) {
            if (type != AE_IFDIR || is_hardlink) {
                return err("the package's top folder is not a folder");
            }
            continue;  // `dest` is that folder
        }

        // Owners and special mode bits never come from a package.
        const mode_t mode = archive_entry_perm(entry) & 0755;
        archive_entry_set_perm(entry, type == AE_IFDIR ? (mode | 0700) : (mode | 0600));
        // The entry's path becomes its full path under the real `dest`, not the name inside the
        // archive.
        archive_entry_set_pathname(entry, joined(dest, *parts).c_str());

        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            return err(std::string("cannot unpack ") + name + ": " +
                       (archive_error_string(out) ? archive_error_string(out) : "unknown error"));
        }
        // Only regular files carry data; a hard link's data is the file it points at.
        if (type == AE_IFREG && !is_hardlink) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rd = archive_read_data_block(in, &block, &size, &offset);
                if (rd == ARCHIVE_EOF) break;
                if (rd != ARCHIVE_OK) return err("the package is damaged");
                // `total` counts unpacked bytes of all files, checked before each block is
                // written, so the limit holds however well the archive compresses.
                total += size;
                if (total > limits.max_total_bytes) return err("the package unpacks too large");
                if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                    return err(std::string("cannot write ") + name + ": " +
                               (archive_error_string(out) ? archive_error_string(out) : "?"));
                }
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            return err("cannot finish " + name);
        }
    }
    // A failure on close counts as a failed unpack, like any other step.
    if (archive_write_close(out) != ARCHIVE_OK) return err("cannot finish unpacking the package");

    // Each link was checked on its own; together, one link leading through another could still
    // resolve outside. Ask the file system where each one really ends.
    std::error_code ec;
    // Both sides go through the real path, so a link is compared with `dest` as the file system
    // sees it.
    const fs::path root = fs::canonical(dest, ec);
    if (ec) return err("cannot read the unpacked folder");
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // The iteration does not descend through folder links, so each link is checked where it
        // lies, once.
        if (!it->is_symlink(ec)) continue;
        // Resolves a whole chain of links; a missing tail is kept as written, so a dangling link
        // is judged by where it would point.
        const fs::path real = fs::weakly_canonical(it->path(), ec);
        if (ec || !inside(real, root)) {
            return err("the package holds a link leaving its folder: " +
                       fs::relative(it->path(), dest).string());
        }
    }
    // An error while walking the tree also fails the unpack instead of leaving links unchecked.
    if (ec) return err("cannot read the unpacked folder: " + ec.message());
    return {};
}

// The package as libarchive reads it: one pass over the open file, each byte also hashed, so that
// what is unpacked can be held against the digest that was verified.
struct Source {
    // Shared between unpack_from and read_source: one 64 KiB buffer reused for every read, and the
    // hash state, which unpack_from starts before the read opens.
    std::FILE* file = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(64 * 1024);
    crypto_generichash_state hash;
};

// Returns 0 at end of file, which libarchive takes as the end; the block handed back is valid only
// until the next call, since the buffer is reused.
la_ssize_t read_source(archive* a, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    const std::size_t n = std::fread(source->buffer.data(), 1, source->buffer.size(), source->file);
    if (n == 0 && std::ferror(source->file)) {
        archive_set_error(a, EIO, "cannot read the package");
        return -1;
    }
    // Every byte libarchive receives is hashed once and in order, so the digest covers exactly
    // what was unpacked.
    crypto_generichash_update(&source->hash, source->buffer.data(), n);
    *block = source->buffer.data();
    return la_ssize_t(n);
}

// What libarchive left unread (the end of the compressed stream) joins the digest too.
Result<PackageDigest> finish_digest(Source& source) {
    // Reads on from where libarchive stopped; because reading began at offset 0, the whole file is
    // hashed exactly once.
    for (;;) {
        const std::size_t n =
            std::fread(source.buffer.data(), 1, source.buffer.size(), source.file);
        if (n == 0) break;
        crypto_generichash_update(&source.hash, source.buffer.data(), n);
    }
    if (std::ferror(source.file)) return err("cannot read the package");
    PackageDigest digest;
    crypto_generichash_final(&source.hash, digest.data(), digest.size());
    return digest;
}

Status unpack_from(std::FILE* file, std::string_view top, const fs::path& real_dest,
                   const std::optional<PackageDigest>& expected, const UnpackLimits& limits) {
    if (sodium_init() < 0) return err("the signature library cannot start");
    // The file may already have been read for verification; reading starts at its start so the
    // digest covers it from byte 0.
    if (std::fseek(file, 0, SEEK_SET) != 0) return err("cannot read the package");
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return err("out of memory");
    // Only gzip-compressed tar is read; any other format fails at the first header.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // libarchive's own guards as a second line behind the checks above.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    Source source;
    source.file = file;
    // Unkeyed BLAKE2b with libsodium's largest output, 64 bytes, the size of PackageDigest.
    crypto_generichash_init(&source.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (archive_read_open(in.get(), &source, nullptr, read_source, nullptr) != ARCHIVE_OK) {
        return err(std::string("cannot open the package: ") +
                   (archive_error_string(in.get()) ? archive_error_string(in.get()) : "?"));
    }
    if (auto ok = unpack_into(in.get(), out.get(), top, real_dest, limits); !ok) return ok;
    // Without an expected digest the rest of the file is not read.
    if (!expected) return {};
    auto digest = finish_digest(source);
    if (!digest) return Status(err(digest.error()));
    // The check comes after unpacking; the error makes unpack_package remove everything written.
    if (*digest != *expected) return err("the update package changed after it was verified");
    return {};
}

}  // namespace

Status unpack_package(std::FILE* archive_file, std::string_view top, const fs::path& dest,
                      const std::optional<PackageDigest>& expected, UnpackLimits limits) {
    // `top` must be a single plain component, as inner_path compares it with one.
    if (top.empty() || top == "." || top == ".." || top.find('/') != std::string_view::npos) {
        return err("the package's folder name is not valid");
    }
    std::error_code ec;
    // create_directory returns false when the folder exists, so unpacking never lands in an
    // existing folder.
    if (!fs::create_directory(dest, ec) || ec) {
        return err("cannot make the folder " + dest.string() +
                   (ec ? ": " + ec.message() : ": it exists already"));
    }
    // libarchive's link guard looks at every component of the path it writes, so the folder is
    // named by its real path: a link higher up (a home under /data, say) is not the package's.
    const fs::path real_dest = fs::canonical(dest, ec);
    if (ec) {
        // Removes the folder just made, still empty.
        fs::remove(dest, ec);
        return err("cannot make the folder " + dest.string());
    }
    Status result = unpack_from(archive_file, top, real_dest, expected, limits);
    // Removes the whole new tree on any failure, leaving no half-unpacked folder.
    if (!result) fs::remove_all(dest, ec);
    return result;
}

// Opens the file by path, closes it through FileClose, and unpacks with no digest to compare.
Status unpack_package(const fs::path& archive_file, std::string_view top, const fs::path& dest,
                      UnpackLimits limits) {
    std::unique_ptr<std::FILE, FileClose> in(std::fopen(archive_file.c_str(), "rb"));
    if (!in) return err("cannot open the package " + archive_file.string());
    return unpack_package(in.get(), top, dest, std::nullopt, limits);
}

}  // namespace kv
