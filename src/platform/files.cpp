#include "platform/files.hpp"

#include <cctype>
#include <string>
#include <type_traits>

namespace kv {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec) {
    // System-category codes go to os_error_text, so both branches read "message (os error N)".
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace detail {

namespace {

bool temp_suffix(std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

void remove_stale_temps(const fs::path& file) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const fs::path::string_type prefix = file.filename().native() + fs::path::string_type(1, '.');
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path::string_type name = it->path().filename().native();
        // For "settings.json" the prefix is "settings.json.", so only names exactly six characters
        // longer than it can match.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // The suffix is ASCII by construction; anything else in it is not ours.
        std::string suffix;
        for (std::size_t i = prefix.size(); i < name.size(); ++i) {
            const auto c = static_cast<std::make_unsigned_t<fs::path::value_type>>(name[i]);
            // A non-ASCII code unit becomes '\0', which isalnum rejects, so such a name is kept.
            suffix.push_back(c < 0x80 ? char(c) : '\0');
        }
        if (!temp_suffix(suffix)) continue;
        std::error_code kind;
        // Links and non-files stay; a failed removal is ignored so the sweep goes on.
        if (!it->is_symlink(kind) && it->is_regular_file(kind)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace detail

}  // namespace kv
