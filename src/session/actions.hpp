// The two session actions the main window's navigation handler runs. The session module
// implements them; both are called on the UI thread and return at once.
#pragma once

#include <optional>
#include <string>

namespace kv {

struct App;

// The service handed over the desktop link (the token may be missing).
void hand_over(App& app, std::optional<std::string> token);

// The session ended on the service; `bye` when the user signed out there.
void sign_out(App& app, bool bye);

}  // namespace kv
