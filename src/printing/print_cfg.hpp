// The printer settings of this PC, kept in printer.json in the configuration folder and read afresh
// at every use: nothing here caches the settings between operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace kv {

struct App;

struct PrintCfg {
    // The printer bill receipts go to without a dialog; none or empty means "always ask".
    std::optional<std::string> receipt;
    // The shop the station ids below belong to; 0 when none was ever chosen.
    std::uint64_t shop = 0;
    // Station id (decimal) → printer name. std::string compares as unsigned bytes, so the map
    // keeps the UTF-8 byte order the file is written in ("10" before "9").
    std::map<std::string, std::string> stations;
    // Printers that take kitchen tickets as raw ESC/POS bytes.
    std::set<std::string> raw;

    friend bool operator==(const PrintCfg&, const PrintCfg&) = default;
};

inline constexpr std::string_view print_cfg_file = "printer.json";
// A settings file is a few hundred bytes; anything near this size is not ours.
inline constexpr std::size_t print_cfg_max_size = 1 << 20;

// Reads the settings text. Anything but a well-formed settings file gives the empty settings.
PrintCfg parse_print_cfg(std::string_view bytes);

// The compact text of the settings file. Fails only for text that is not valid UTF-8.
Result<std::string> serialize_print_cfg(const PrintCfg& cfg);

// Never fails: a missing, unreadable or broken file gives the empty settings.
PrintCfg load_print_cfg(const std::filesystem::path& config_folder);
PrintCfg load_print_cfg(App& app);

// Replaces printer.json whole. The file on disk is always either the old or the new settings,
// even when the process dies or the disk fills up half-way.
Status save_print_cfg(const std::filesystem::path& config_folder, const PrintCfg& cfg);
Status save_print_cfg(App& app, const PrintCfg& cfg);

}  // namespace kv
