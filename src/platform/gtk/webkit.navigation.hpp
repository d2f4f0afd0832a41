// Telling the main frame's navigations apart before WebKit asks about them. WebKitGTK's
// decide-policy does not say which frame navigates, and only an answer given there
// (webkit_policy_decision_ignore) leaves a refused page exactly as it was, its requests in flight
// included. The top document announces every navigation it is about to make from its `navigate`
// event (the Navigation API), in a script world no page can reach, before WebKit asks: a decision
// whose address the top document announced is the main frame's.
#pragma once

#include <webkit2/webkit2.h>

namespace kv::gtk {

// The content manager signal that carries one announced address (a WebKitJavascriptResult
// holding a string).
inline constexpr const char* navigation_announced_signal = "script-message-received::kvNav";

// Adds the announcing script to every top document of the view, and its message handler.
void install_navigation_announcer(WebKitUserContentManager* ucm);

// The Navigation API is a testable feature of WebKitGTK, off by default. False when this WebKit
// does not have it (the shell then falls back to telling frames apart in the web process).
bool enable_navigation_api(WebKitSettings* settings);

}  // namespace kv::gtk
