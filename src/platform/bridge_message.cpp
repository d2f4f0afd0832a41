#include "platform/bridge_message.hpp"

#include <utility>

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

Result<BridgeCall> read_bridge_message(std::string_view text) {
    if (text.size() > bridge_message_cap) return err("the message is too large");
    // The parser itself does not recurse, but printing or comparing a value does: refuse deep
    // nesting before there is a value at all.
    if (json_depth(text, bridge_depth_cap) > bridge_depth_cap) {
        return err("the message is nested too deeply");
    }
    Json envelope = Json::parse(text, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) return err("the message is not a call");
    auto cmd = envelope.find("cmd");
    if (cmd == envelope.end() || !cmd->is_string()) return err("the message is not a call");
    BridgeCall call;
    call.command = std::move(cmd->get_ref<std::string&>());
    auto args = envelope.find("args");
    call.args = args == envelope.end() ? Json::object() : std::move(*args);
    return call;
}

}  // namespace kv
