// Unpacks an update package (a gzip-compressed tar holding one top folder) into a fresh folder.
// Anything that could write or point outside that folder stops the whole unpack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "update/minisign.hpp"

namespace kv {

struct UnpackLimits {
    std::uintmax_t max_total_bytes = std::uintmax_t(1) << 30;
    std::size_t max_entries = 20000;
};

// Puts the content of the archive's top folder `top` into `dest`, which must not exist yet.
// Refused: absolute paths, "..", entries outside `top`, links (symbolic or hard) that lead out of
// `dest`, devices, pipes and sockets. On any failure `dest` is removed again.
//
// The archive is read once, from the start of the open file. With `expected`, the bytes read are
// hashed as they go, and the unpack stands only when they are the bytes that digest was taken
// of: a file changed after it was verified is refused, whatever was changed when.
Status unpack_package(std::FILE* archive, std::string_view top, const std::filesystem::path& dest,
                      const std::optional<PackageDigest>& expected, UnpackLimits limits = {});

// The same from a file named by its path, with no digest to hold it against.
Status unpack_package(const std::filesystem::path& archive, std::string_view top,
                      const std::filesystem::path& dest, UnpackLimits limits = {});

}  // namespace kv
