// The main window's navigation handler: the navigation policy applied, and its verdict acted on.
#pragma once

#include <string>

namespace kv {

struct App;

// A navigation of the main window's main frame, from `leaving` to `url`: classifies it and acts
// (browser, sign-out, hand-over, receipt). True only when it may load. Called on the UI thread.
bool main_navigation(App& app, const std::string& url, const std::string& leaving);

// Whether `main_navigation` would let `url` load now; decides nothing and acts on nothing.
bool main_navigation_allowed(App& app, const std::string& url, const std::string& leaving);

}  // namespace kv
