// The main window's navigation handler: the navigation policy applied, and its verdict acted on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "shell/state.hpp"

namespace kv {

struct App;

// A navigation of the main window's main frame, from `leaving` to `url`: classifies it and acts
// (browser, sign-out, hand-over, receipt). True only when it may load. `by_top`: the top document
// (or the application) started it. Called on the UI thread.
bool main_navigation(App& app, const Navigation& nav);

// Whether `main_navigation` would let the address load now, and whether an iframe may load it
// meanwhile; decides nothing and acts on nothing.
FrameCheck main_navigation_check(App& app, const Navigation& nav);

// The address asks the application to act rather than to load anything: the receipt print of
// the top document. Such an address never loads, in any frame.
bool acts_at_once(std::string_view url);

// Takes one address's worth from the budget of browser opens at `now`; false when none is left.
bool spend_open(OpenBudget& budget, std::chrono::steady_clock::time_point now);

}  // namespace kv
