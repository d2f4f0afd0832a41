#pragma once

#include <nlohmann/json.hpp>

namespace kv {

// Objects keep the order their keys were written in: pages and the service see keys in the order
// they expect, and nothing is re-sorted on the way.
using Json = nlohmann::ordered_json;

}  // namespace kv
