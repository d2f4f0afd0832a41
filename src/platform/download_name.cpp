#include "platform/download_name.hpp"

#include <array>
#include <cctype>

namespace kv {

namespace {

constexpr std::size_t longest = 150;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Files a desktop runs or follows when opened: a download must never be one.
bool is_launcher(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kinds = {".desktop", ".lnk", ".url",
                                                              ".scf",     ".pif", ".website"};
    const std::string l = lower(name);
    for (auto k : kinds) {
        if (l.size() >= k.size() && l.ends_with(k)) return true;
    }
    return false;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, whatever the extension.
bool is_device_name(std::string_view name) {
    const std::string stem = lower(name.substr(0, name.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 character.
std::string cut(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace

std::string clean_download_name(std::string_view suggested) {
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested = suggested.substr(slash + 1);
    }
    std::string name;
    for (char c : suggested) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            name += '_';
        } else {
            name += c;
        }
    }
    // Hidden files (and names an option parser would take for an option) start with these.
    const auto first = name.find_first_not_of(". -");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) return "download";
    if (is_device_name(name)) name = "_" + name;
    if (is_launcher(name)) name += ".txt";
    if (name.size() > longest) {
        const auto dot = name.rfind('.');
        const std::string ext =
            dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        name = cut(name, longest - ext.size()) + ext;
    }
    return name;
}

std::string numbered_name(const std::string& name, int n) {
    const std::string mark = " (" + std::to_string(n) + ")";
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

}  // namespace kv
