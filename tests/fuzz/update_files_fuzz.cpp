// What an update manifest hands us, on arbitrary bytes: the version text, the signature file and
// the key must never crash or read out of bounds, and an accepted version must order sanely.
// fuzz-sources: src/update/version.cpp src/update/minisign.cpp
// fuzz-sources: src/platform/posix/posix.package_files.cpp src/platform/posix/posix.files.cpp
// fuzz-sources: src/platform/files.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto v = kv::parse_version(bytes); v.ok()) {
        if (kv::compare_versions(*v, *v) != 0) std::abort();
        auto base = kv::parse_version("0.8.0");
        const int a = kv::compare_versions(*v, *base);
        const int b = kv::compare_versions(*base, *v);
        if ((a < 0) != (b > 0) || (a == 0) != (b == 0)) std::abort();
    }
    (void)kv::parse_minisign_signature(bytes);
    (void)kv::parse_minisign_key(bytes);
    return 0;
}
