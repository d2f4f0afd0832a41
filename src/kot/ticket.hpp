// The ticket window and the hand-off: one copy of one print job is laid out in the hidden ticket
// window, confirmed by the page with this call's nonce, then printed through the web view or, for
// thermal printers marked raw, as the page's ESC/POS picture through the spooler.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/printers.hpp"
#include "platform/shell.hpp"

namespace kv {

struct App;

inline constexpr const char* ticket_label = "ticket";
inline constexpr std::size_t nonce_max_bytes = 64;
inline constexpr std::size_t raster_max_bytes = 8388608;

// How long each step may take. A step ends as soon as its answer is in.
inline constexpr int layout_attempts = 30;
inline constexpr std::chrono::milliseconds layout_attempt_time{200};
inline constexpr std::chrono::milliseconds picture_time{10000};
// A ticket counts as printed only when the spooler says so. One that never started to go out is
// cancelled after the first bound; one whose bytes are on their way gets the second.
inline constexpr FollowLimits ticket_follow_limits{std::chrono::seconds(30),
                                                   std::chrono::seconds(120)};
// The web-view path: the page must be on its way to the spooler within the first time, and the
// whole print (the spooler's bounds above included) ends within the second.
inline constexpr std::chrono::seconds ticket_start_time{20};
inline constexpr std::chrono::seconds ticket_print_time{180};
// The page's reason for not making a picture, as much of it as goes into a report.
inline constexpr std::size_t page_reason_max_chars = 200;

WindowSpec ticket_window_spec();

// "kot-<counter>-<64-bit random, hex>"; new for every call.
std::string make_nonce();

// 384 dots for a "paper" that is the JSON integer 58, else 576.
int dot_width(const Json& job);

std::string layout_script(const Json& job, const std::string& nonce);
std::string picture_script(int dots, const std::string& nonce);

// Where the time of one ticket went, for the benchmark, and how many times the layout was run.
struct TicketPhases {
    Clock::duration layout{};
    Clock::duration picture{};
    Clock::duration print{};
    int layout_runs = 0;
};

// Prints exactly one copy. Calls take turns through the app's ticket lock, in arrival order,
// for the ticket window's part (layout, picture, the making of the page's print); sending the
// job and following it at the spooler run without the turn, side by side with the next ticket.
// `started` hears the spooler's id of the job carrying the copy before any byte of it goes out
// (the raw path), or as soon as it exists (the web-view path). A layout the page never confirms
// leaves the ticket window to be made anew for the next ticket.
Task<Status> print_ticket(App& app, Json job, std::string printer);
Task<Status> print_ticket(App& app, Json job, std::string printer, TicketPhases* phases,
                          SpoolJobStarted started = {});

// The two page commands: answers of the ticket page, heard only from the ticket window.
void ticket_ready(App& app, const std::string& window, const std::string& nonce);
// `refused`: the page's reason for having no picture (the data is then empty).
void ticket_raster(App& app, const std::string& window, const std::string& nonce, const Json& data,
                   const std::optional<std::string>& refused = std::nullopt);

}  // namespace kv
