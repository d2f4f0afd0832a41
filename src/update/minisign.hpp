// minisign public keys and signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 hash
// of the file ("ED"), plus the global signature that vouches for the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// BLAKE2b-512 of a whole package: what an "ED" signature signs.
using PackageDigest = std::array<std::uint8_t, 64>;

// The key as a build setting holds it: Base64 of the whole public-key file (comment line and key
// line), or the key line alone.
Result<MinisignKey> parse_minisign_key(std::string_view base64);

// A signature as an update manifest carries it: Base64 of the whole signature file. Only the
// prehashed form ("ED") is taken: every package of ours is signed so, and the legacy form ("Ed")
// would let a signature of a package's digest pass for a 64-byte file holding that digest.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64);

// The key id as minisign prints it: upper-case hex without leading zeros ("58C8BE329E5FC53B",
// "26D505B00CA8057").
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Hashes `file` from its start to its end; more than `max_size` bytes are refused.
Result<PackageDigest> package_digest(std::FILE* file, std::uintmax_t max_size);

// The signature, its trusted comment and the key id against a digest taken already.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       const PackageDigest& digest);

// Checks the open `file`, read once from its start, and returns the digest that was verified.
Result<PackageDigest> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                      std::FILE* file, std::uintmax_t max_size);

// All three steps from the texts and a file by its path.
Status verify_minisign(std::string_view key_base64, std::string_view signature_base64,
                       const std::filesystem::path& file, std::uintmax_t max_size);

}  // namespace kv
