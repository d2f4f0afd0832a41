/*
 * Reads minisign public keys and signatures from Base64 text and checks a package file against
 * them with libsodium. Keys and signatures are split into byte fields at fixed offsets after
 * decoding. Verification first checks the key id and the global signature over the signature and
 * trusted comment. It then hashes the file with BLAKE2b at its largest output size and checks the
 * Ed25519 signature over that digest, which is the prehashed form minisign marks ED. Each public
 * entry makes sure libsodium has started.
 */
#include "update/minisign.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sodium.h>

#include "platform/package_files.hpp"

namespace kv {

namespace {

// The trusted prefix includes its space, so the stored trusted comment starts after it.
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init runs once per process; later calls only read the stored result, and a failed start
// stays failed.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Base64 with or without its trailing padding, surrounding white space ignored.
Result<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.empty()) return err("empty Base64 text");
    // Leaves room above the decoded length: 56 characters allow 45 bytes, a 42-byte key fits, and
    // len then reports 42.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // end must reach the end of the text, so trailing characters that are not Base64 fail rather
    // than being dropped.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return err("not Base64");
    }
    out.resize(len);
    return out;
}

// Splits on \n, trims one \r per line, and drops trailing empty lines but keeps inner ones:
// "a\r\nb\n\n" gives a and b.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

Result<MinisignKey> key_from_line(std::string_view line) {
    auto raw = decode_base64(line);
    // 42 bytes: two of algorithm, eight of key id and 32 of key, matching the copies below.
    if (!raw || raw->size() != 42) return err("the update key is not a minisign public key");
    if (raw->compare(0, 2, "Ed") != 0) {
        return err("the update key is not an Ed25519 minisign key");
    }
    MinisignKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    // Stored little-endian; printed as minisign prints it: a number in upper-case hex, without
    // leading zeros, so that it reads as in the tool's own files and messages.
    std::uint64_t value = 0;
    // Walks from the last byte to the first: bytes 34 12 followed by zeros give 0x1234, which
    // prints as 1234.
    for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), hex[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view base64) {
    if (!sodium_ready()) return err("the signature library cannot start");
    auto decoded = decode_base64(base64);
    if (!decoded) return err("the update key is not Base64");
    // A decoded length of exactly 42 means the text was the key line itself, which key_from_line
    // decodes again. Anything else must be a whole key file: an untrusted comment line, then the
    // key line.
    if (decoded->size() == 42) return key_from_line(base64);
    const auto lines = lines_of(*decoded);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return err("the update key is not a minisign public-key file");
    }
    return key_from_line(lines[1]);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64) {
    if (!sodium_ready()) return err("the signature library cannot start");
    const auto bad = [](const char* what) {
        return err(std::string("the update's signature is malformed: ") + what);
    };
    auto decoded = decode_base64(base64);
    if (!decoded) return bad("not Base64");
    const auto lines = lines_of(*decoded);
    // The lines are, in order, the untrusted comment, the signature, the trusted comment and the
    // global signature.
    if (lines.size() != 4) return bad("not four lines");
    if (!lines[0].starts_with(untrusted_prefix)) return bad("no untrusted comment");
    auto sig = decode_base64(lines[1]);
    // 74 bytes: two of algorithm, eight of key id and 64 of signature.
    if (!sig || sig->size() != 74) return bad("the signature line");
    // Ed marks minisign's legacy form, signed over the raw file. Only ED, signed over the file's
    // BLAKE2b digest, is accepted.
    if (sig->compare(0, 2, "Ed") == 0) return bad("the legacy signature form, not a package's");
    if (sig->compare(0, 2, "ED") != 0) return bad("an unknown signature algorithm");
    MinisignSignature out;
    std::memcpy(out.id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    if (!lines[2].starts_with(trusted_prefix)) return bad("no trusted comment");
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return bad("the global signature line");
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Result<PackageDigest> package_digest(std::FILE* file, std::uintmax_t max_size) {
    if (!sodium_ready()) return err("the signature library cannot start");
    // A file above the cap is refused unread.
    if (std::fseek(file, 0, SEEK_END) != 0) return err("cannot read the update package");
    const long size = std::ftell(file);
    if (size < 0) return err("cannot read the update package");
    if (std::uintmax_t(size) > max_size) return err("the update package is too large");
    if (std::fseek(file, 0, SEEK_SET) != 0) return err("cannot read the update package");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> chunk(64 * 1024);
    std::uintmax_t total = 0;
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        // A zero-byte read ends the loop at end of file or on a read error; ferror below tells the
        // two apart.
        if (n == 0) break;
        total += n;
        if (total > max_size) return err("the update package is too large");
        crypto_generichash_update(&state, chunk.data(), n);
    }
    if (std::ferror(file)) return err("cannot read the update package");
    PackageDigest digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

namespace {

// The key id and the trusted comment: both known before a byte of the package is read.
Status check_key_and_comment(const MinisignKey& key, const MinisignSignature& sig) {
    if (!sodium_ready()) return err("the signature library cannot start");
    // A different key id fails before any signature work, and the error gives both ids in hex.
    if (sig.id != key.id) {
        return err("the update is signed with another key (" + key_id_text(sig.id) + ", expected " +
                   key_id_text(key.id) + ")");
    }
    // The trusted comment is only worth anything with its own signature over it.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    // The global signature covers the 64 signature bytes followed by the trusted comment text.
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return err("the update's trusted comment does not match its signature");
    }
    return {};
}

}  // namespace

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       const PackageDigest& digest) {
    if (auto ok = check_key_and_comment(key, sig); !ok) return ok;
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0) {
        return err("the update package does not match its signature");
    }
    return {};
}

Result<PackageDigest> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                      std::FILE* file, std::uintmax_t max_size) {
    if (auto ok = check_key_and_comment(key, sig); !ok) return err(ok.error());
    auto digest = package_digest(file, max_size);
    if (!digest) return digest;
    // This call repeats check_key_and_comment; the earlier check only avoids hashing the file when
    // the key or comment is wrong.
    if (auto ok = verify_minisign(key, sig, *digest); !ok) return err(ok.error());
    return digest;
}

// Parses the key and the signature before opening the file, and drops the digest once it matches.
Status verify_minisign(std::string_view key_base64, std::string_view signature_base64,
                       const std::filesystem::path& file, std::uintmax_t max_size) {
    auto key = parse_minisign_key(key_base64);
    if (!key) return Status(err(key.error()));
    auto sig = parse_minisign_signature(signature_base64);
    if (!sig) return Status(err(sig.error()));
    auto in = open_package_file(file);
    if (!in) return err("cannot read the update package");
    auto verified = verify_minisign(*key, *sig, in->get(), max_size);
    if (!verified) return err(verified.error());
    return {};
}

}  // namespace kv
