// Reading one message a local page posted to the script bridge. The text is checked before it is
// parsed (size, nesting depth), parsed once, and its arguments are handed on as parsed values:
// nothing walks or copies it recursively on the UI thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kv {

// A ticket picture of 8 MiB arrives as a JSON array of byte values, about 34 MB of text: room for
// it with a margin, and no more.
inline constexpr std::size_t bridge_message_cap = 48u * 1024 * 1024;
// Commands take flat objects; a few levels of room for settings objects.
inline constexpr std::size_t bridge_depth_cap = 32;

// The envelope {"cmd": <string>, "args": <value>}. An unreadable envelope is an error; the
// arguments are checked later by the dispatcher against the command's table.
Result<BridgeCall> read_bridge_message(std::string_view text);

}  // namespace kv
