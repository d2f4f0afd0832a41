#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kv {

// Objects keep the order their keys were written in: pages and the service see keys in the order
// they expect, and nothing is re-sorted on the way.
using Json = nlohmann::ordered_json;

// How deep any answer of the service or any file of ours may nest arrays and objects. Reading a
// document does not recurse, but copying, printing or comparing a value does: one answer nested
// 100,000 deep would overflow the stack. Real answers stay below ten levels.
inline constexpr std::size_t json_depth_cap = 64;

// The deepest nesting of arrays and objects in `text`, counted without parsing it and without
// recursion; stops counting once `limit` is passed (returns limit + 1).
std::size_t json_depth(std::string_view text, std::size_t limit);

// Reads `text` as one JSON document nested at most `depth_cap` deep. The error names `what`:
// "<what> is nested too deeply" or "<what> is not JSON".
Result<Json> parse_json(std::string_view text, std::string_view what,
                        std::size_t depth_cap = json_depth_cap);

}  // namespace kv
