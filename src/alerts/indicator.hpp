// Desktop notifications and the unread indicator (window title, badge, attention).
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct App;

// Shows a desktop notification with a title and a body; a failure is ignored.
void notify(App& app, std::string title, std::string body);

// Puts `count` into the main window's title ("(N) Kelvora") and badge and asks for attention when
// the window is not focused; 0 clears all three. UI thread only.
void set_unread_indicator(App& app, std::uint32_t count);

}  // namespace kv
