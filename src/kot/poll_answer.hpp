// The answer to the kitchen's poll, read so that one job the loop cannot read spoils nothing but
// itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kv {

struct PollAnswer {
    std::string shop;  // "" unless the answer's "shop" is text
    std::vector<Json> jobs;
    // Per job: a part of it nested deeper than `json_depth_cap` was left out, so the job cannot
    // be printed as the service meant it.
    std::vector<bool> unreadable;
};

// Reads {"shop": text, "jobs": [...]}; "jobs" missing or not an array reads as none. A job nested
// too deeply is kept with its deep parts left out and marked unreadable; nesting that deep
// anywhere else makes the whole answer an error, as does text that is not JSON.
Result<PollAnswer> read_poll_answer(std::string_view body);

}  // namespace kv
