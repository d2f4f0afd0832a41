// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release and build metadata), as the update
// manifest carries them. A text that is not one is an error: it must never count as "newer".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty: a release
};

Result<Version> parse_version(std::string_view text);

// <0, 0 or >0 as `a` is older than, as old as, or newer than `b`. Build metadata plays no part;
// a pre-release sorts below its release.
int compare_versions(const Version& a, const Version& b);

// The same on texts; an error names the text that is not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace kv
