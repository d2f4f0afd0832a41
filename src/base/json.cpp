#include "base/json.hpp"

#include <string>

namespace kv {

std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // whatever is escaped cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return limit + 1;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

Result<Json> parse_json(std::string_view text, std::string_view what, std::size_t depth_cap) {
    if (json_depth(text, depth_cap) > depth_cap) {
        return err(std::string(what) + " is nested too deeply");
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return err(std::string(what) + " is not JSON");
    return value;
}

}  // namespace kv
