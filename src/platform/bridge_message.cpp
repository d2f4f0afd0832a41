#include "platform/bridge_message.hpp"

#include <utility>

namespace kv {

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
