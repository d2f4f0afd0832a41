// The kitchen job loop: every few seconds, ask the service for the pending print jobs of the
// stations mapped to printers on this PC, print each, report each outcome back, and tell the cook
// when a ticket did not print.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "kot/kitchen_env.hpp"

namespace kv {

struct App;

inline constexpr std::chrono::seconds kitchen_interval{5};
inline constexpr std::chrono::seconds kitchen_backoff{20};
inline constexpr std::chrono::seconds kitchen_notice_gap{120};
inline constexpr std::size_t done_error_chars = 150;
inline constexpr std::size_t device_name_chars = 30;
inline constexpr std::uint64_t max_copies = 3;
// How many tickets one station's lane holds at most. The station is not polled while its lane
// is busy, so only a service that hands out jobs it was not asked for reaches this.
inline constexpr std::size_t lane_tickets_max = 64;

inline constexpr const char* no_printer_here =
    "no printer chosen for this station on this computer";

// Runs until the process ends; never returns.
Task<void> kitchen_loop(App& app);
Task<void> kitchen_loop(App& app, KitchenEnv env);

// One check: poll, then hand each job to its station's lane, which prints and reports it. Each
// station has a lane (a task) of its own: its tickets print in the order handed out, and a slow
// or dead printer holds back no other station's tickets; the cycle waits for no lane. An error
// text means the check itself failed (the loop backs off); job failures are reported per job and
// never end the cycle.
Task<Status> kitchen_cycle(App& app, const KitchenEnv& env);

// Whether a station's lane still has tickets to print.
bool kitchen_lanes_busy(App& app);

// "App " and at most 30 of the name's ASCII letters, digits, "_" and "-"; "Kelvora app" when
// none is left.
std::string device_name(const std::optional<std::string>& computer_name);

// What the loop reads of one job. Nothing when the job has no usable id.
struct JobFields {
    std::uint64_t id = 0;
    std::string claim;
    std::uint64_t station_id = 0;
    std::string station;
    std::uint64_t copies = 1;
    std::string no;
    std::string label;  // "BILL" or "KOT"
};
std::optional<JobFields> read_job(const Json& job);

// The body of a done report, members in ascending order.
std::string done_body(const std::string& claim, const Status& outcome);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// The "did not print" notification text.
std::string ticket_failed_text(bool english, const std::string& station);

// The wall clock as "HH:MM" (local time).
std::string local_hhmm();

}  // namespace kv
