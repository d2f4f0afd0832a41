// Unpacks an update package (a gzip-compressed tar holding one top folder) into a fresh folder.
// Anything that could write or point outside that folder stops the whole unpack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace kv {

struct UnpackLimits {
    std::uintmax_t max_total_bytes = std::uintmax_t(1) << 30;
    std::size_t max_entries = 20000;
};

// Puts the content of the archive's top folder `top` into `dest`, which must not exist yet.
// Refused: absolute paths, "..", entries outside `top`, links (symbolic or hard) that lead out of
// `dest`, devices, pipes and sockets. On any failure `dest` is removed again.
Status unpack_package(const std::filesystem::path& archive, std::string_view top,
                      const std::filesystem::path& dest, UnpackLimits limits = {});

}  // namespace kv
