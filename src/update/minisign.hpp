// minisign public keys and signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 hash
// of the file ("ED") or, in the legacy form, over the file itself ("Ed"), plus the global
// signature that vouches for the trusted comment.
#pragma once

#include <array>
#include <cstdint>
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
    bool prehashed = true;  // "ED"; false: the legacy "Ed"
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key as a build setting holds it: Base64 of the whole public-key file (comment line and key
// line), or the key line alone.
Result<MinisignKey> parse_minisign_key(std::string_view base64);

// A signature as an update manifest carries it: Base64 of the whole signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64);

// The key id as minisign prints it ("58C8BE329E5FC53B").
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks `file` against the signature; a file above `max_size` bytes is refused unread.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       const std::filesystem::path& file, std::uintmax_t max_size);

// All three steps from the texts.
Status verify_minisign(std::string_view key_base64, std::string_view signature_base64,
                       const std::filesystem::path& file, std::uintmax_t max_size);

}  // namespace kv
