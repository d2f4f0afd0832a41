// The reader of the kitchen's poll answer on arbitrary bytes: it must never crash, hang or read
// out of bounds, and whatever it hands on must be safe to copy and to write out again (the
// kitchen copies each job into the ticket page's script), however the answer was nested.
// fuzz-sources: src/kot/poll_answer.cpp src/base/json.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "kot/poll_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto answer = kv::read_poll_answer(bytes);
    if (!answer) return 0;
    if (answer->unreadable.size() != answer->jobs.size()) std::abort();
    for (const kv::Json& job : answer->jobs) {
        const kv::Json copy = job;
        const std::string text = copy.dump(-1, ' ', false, kv::Json::error_handler_t::replace);
        if (kv::json_depth(text, kv::json_depth_cap) > kv::json_depth_cap) std::abort();
        if (!(copy == job)) std::abort();
    }
    return 0;
}
