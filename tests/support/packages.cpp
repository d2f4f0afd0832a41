/*
 * Builds update packages and signatures for tests. write_tar_gz streams entries through libarchive
 * as a gzip-compressed restricted pax tar, and program_tree supplies a typical set of entries for
 * it. The minisign helpers shell out to the `minisign` tool through run, quoting every path and
 * comment with quoted, so callers should check have_minisign first. Signatures travel as Base64 of
 * the whole signature file, which base64 and unbase64 convert with libsodium's original alphabet.
 */
#include "support/packages.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support/temp_dir.hpp"

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes for /bin/sh, closing and reopening the quote around each
// embedded one, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Any non-zero status from std::system, including a shell that could not start, becomes an
// exception naming the whole command.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

void write_tar_gz(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
    // archive_write_free also closes the archive, so an exception thrown below still releases it.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot write " + file.string());
    }
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        using K = ArchiveEntry::Kind;
        switch (e.kind) {
            case K::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), la_int64_t(e.content.size()));
                break;
            case K::dir:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case K::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            // A hard link is written as a regular-file header with size 0. Its content names the
            // entry it links to, and no data follows it.
            case K::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                archive_entry_set_size(entry.get(), 0);
                break;
            case K::chardev:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
            case K::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        // Every header is written before its data. Only non-empty regular files get data, so
        // directories, links, devices and fifos are header-only.
        archive_write_header(a.get(), entry.get());
        if (e.kind == K::file && !e.content.empty()) {
            archive_write_data(a.get(), e.content.data(), e.content.size());
        }
    }
    archive_write_close(a.get());
}

std::vector<ArchiveEntry> program_tree(const std::string& version) {
    using K = ArchiveEntry::Kind;
    // Every entry sits under kelvora-desktop-<version>/. The program is a script that prints the
    // version, with mode 04755 so its set-user-ID bit is set, and share is a relative symlink to
    // webext.
    const std::string top = "kelvora-desktop-" + version;
    return {
        {K::dir, top, "", 0755},
        {K::file, top + "/kelvora-desktop", "#!/bin/sh\necho " + version + "\n", 04755},
        {K::dir, top + "/webext", "", 0755},
        {K::file, top + "/webext/kv_webext.so", std::string(3000, 'x'), 0644},
        {K::file, top + "/install.sh", "#!/bin/sh\n", 0755},
        {K::symlink, top + "/share", "webext", 0777},
    };
}

// command -v exits 0 only when the name resolves, and all its output is silenced.
bool have_minisign() {
    return std::system("command -v minisign >/dev/null 2>&1") == 0;
}

MinisignPair make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignPair k;
    k.secret = dir / (name + ".key");
    k.pub = dir / (name + ".pub");
    // -W makes the secret key without a password, so signing later needs no prompt.
    run("minisign -G -W -p " + quoted(k.pub) + " -s " + quoted(k.secret) + " >/dev/null");
    const std::string text = read_file(k.pub);
    k.pub_base64 = base64(text);
    std::istringstream lines(text);
    // The first getline reads line one, which the second overwrites, so key_line ends up holding
    // line two.
    std::getline(lines, k.key_line);
    std::getline(lines, k.key_line);
    return k;
}

std::string minisign_sign(const MinisignPair& key, const fs::path& file,
                          const std::string& trusted_comment, bool legacy) {
    const fs::path out = file.string() + ".minisig";
    // An old signature is removed first, so read_file below can only see what this run wrote.
    fs::remove(out);
    // -l asks for a legacy signature. Reading stdin from /dev/null keeps the tool from waiting on
    // a terminal.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(key.secret) + " -m " +
        quoted(file) + " -x " + quoted(out) + " -t " + quoted(trusted_comment) +
        " </dev/null >/dev/null");
    std::string sig = read_file(out);
    fs::remove(out);
    return base64(sig);
}

bool minisign_tool_verifies(const MinisignPair& key, const fs::path& file,
                            const std::string& signature_base64) {
    const fs::path sig = file.string() + ".check.minisig";
    // The signature is decoded back to the file's bytes and placed beside the checked file under
    // its own suffix, so it cannot clash with minisign_sign's output.
    write_file(sig, unbase64(signature_base64));
    // -P takes the bare key line rather than the key file, and the exit status alone gives the
    // verdict.
    const int rc = std::system(("minisign -V -q -P " + quoted(key.key_line) + " -m " +
                                quoted(file) + " -x " + quoted(sig) + " >/dev/null 2>&1")
                                   .c_str());
    fs::remove(sig);
    return rc == 0;
}

std::string base64(const std::string& bytes) {
    // The encoded length includes a terminating NUL, so 3 bytes get a 5-character buffer, which
    // the resize trims to the 4 characters written.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unbase64(const std::string& text) {
    // Decoded bytes never outnumber the Base64 characters, so a buffer of the text's size is
    // always large enough. The null ignore set lets no character be skipped.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("not Base64");
    }
    out.resize(len);
    return out;
}

}  // namespace kv::test
