// What the cook and print.log hear about the kitchen's own safety net: tickets printing without
// their journal, and a kitchen that takes no more tickets while too many wait to be reported.
// Notifications keep the kitchen's rule of at most one per 120 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kot/kitchen_env.hpp"

namespace kv {

struct App;

// Shows `text` (in the chosen language) as a notification unless one was shown in the last
// 120 s; false when it was not shown.
bool notify_under_rule(App& app, const KitchenEnv& env,
                       const std::function<std::string(bool english)>& text);

// The journal could not be written (`why`) for a ticket that printed all the same; and that it
// is written again.
void journal_failed(App& app, const KitchenEnv& env, const std::string& why);
void journal_written(App& app);

// Whether the kitchen may take another ticket of `shop` (see KitchenEnv::unreported_max).
bool room_for_tickets(App& app, const KitchenEnv& env, std::uint64_t shop);

// The notification texts for tickets printing without their safety record (`why`), and for a
// kitchen that takes no more tickets while `count` printed ones wait to be reported.
std::string journal_trouble_text(bool english, const std::string& why);
std::string paused_text(bool english, std::size_t count);

}  // namespace kv
