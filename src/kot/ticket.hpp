// The ticket window and the hand-off: one copy of one print job is laid out in the hidden ticket
// window, confirmed by the page with this call's nonce, then printed through the web view or, for
// thermal printers marked raw, as the page's ESC/POS picture through the spooler.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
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
inline constexpr std::chrono::seconds ticket_print_time{60};
// A raw ticket counts as printed only when the spooler says so within this time.
inline constexpr std::chrono::seconds raw_print_time{30};

WindowSpec ticket_window_spec();

// "kot-<counter>-<64-bit random, hex>"; new for every call.
std::string make_nonce();

// 384 dots for a "paper" that is the JSON integer 58, else 576.
int dot_width(const Json& job);

std::string layout_script(const Json& job, const std::string& nonce);
std::string picture_script(int dots, const std::string& nonce);

// Where the time of one ticket went, for the benchmark.
struct TicketPhases {
    Clock::duration layout{};
    Clock::duration picture{};
    Clock::duration print{};
};

// Prints exactly one copy. Calls take turns through the app's ticket lock, in arrival order.
Task<Status> print_ticket(App& app, Json job, std::string printer);
Task<Status> print_ticket(App& app, Json job, std::string printer, TicketPhases* phases);

// The two page commands: answers of the ticket page, heard only from the ticket window.
void ticket_ready(App& app, const std::string& window, const std::string& nonce);
void ticket_raster(App& app, const std::string& window, const std::string& nonce, const Json& data);

}  // namespace kv
