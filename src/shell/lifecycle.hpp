// The application's spine: the start-up routine, the window-event, run-event and second-launch
// handlers, and `show_main`.
#pragma once

#include <string>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kv {

struct App;
class Dispatcher;

inline constexpr const char* main_label = "main";

// The one-time notice shown when closing the main window sends the application to the tray.
inline constexpr const char* tray_notice_en =
    "Kelvora keeps running in the tray and will tell you about new orders. To close it fully: "
    "right-click the tray icon → Quit.";
inline constexpr const char* tray_notice_bn =
    "Kelvora ট্রে-তে চলছে, নতুন অর্ডার এলে জানাবে। পুরো বন্ধ করতে ট্রে আইকনে ডান-ক্লিক → বের হন।";

// Brings the main window forward: show, unminimize, focus; each step runs even if one before
// it failed. Nothing happens without a main window.
void show_main(App& app);

// Returns false when a close request must be refused (the window goes to the tray instead).
bool on_window_event(App& app, const std::string& label, WindowEvent event);

void on_second_launch(App& app);
void on_exit(App& app);

// The start-up routine: tray, background tasks, main window, update task.
Status startup(App& app);

// The end of the background work, once the event loop has ended and before the app goes: the
// runtime stops, and every task it leaves suspended is destroyed while the app still lives,
// wherever it waits (a timer, the UI thread, a blocking call, a turn of the app's locks, an answer
// of the ticket page). A task destroyed later would let go of what it holds in an app that is
// gone.
void end_background_work(App& app);

// Connects the shell's events to the handlers above and the bridge to `dispatcher`.
void install_handlers(App& app, const Dispatcher& dispatcher);

WindowSpec main_window_spec();

}  // namespace kv
