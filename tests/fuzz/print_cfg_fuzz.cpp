// The settings reader on arbitrary bytes: it must never crash, hang or read out of bounds, and
// whatever it accepts must survive a write and a second read unchanged.
// fuzz-sources: src/printing/print_cfg.cpp
// fuzz-sources: src/platform/files.cpp src/platform/posix/posix.files.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printing/print_cfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const kv::PrintCfg cfg = kv::parse_print_cfg(bytes);
    const auto text = kv::serialize_print_cfg(cfg);
    // Everything the reader lets in is valid UTF-8, so the writer cannot refuse it.
    if (!text.ok()) std::abort();
    if (!(kv::parse_print_cfg(*text) == cfg)) std::abort();
    return 0;
}
