// The Printers window: where the user maps the shop's kitchen stations to printers on this PC,
// marks thermal printers for raw ESC/POS, picks the receipt printer and prints tests. Its page
// reaches the settings only through the six commands here; each reads printer.json and the
// printer list afresh.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "kot/kitchen_env.hpp"
#include "kot/stations.hpp"
#include "platform/shell.hpp"
#include "printing/print_cfg.hpp"
#include "shell/state.hpp"

namespace kv {

struct App;

inline constexpr const char* printer_label = "printer";

// This build prints kitchen tickets by itself (the page shows the station rows).
inline constexpr bool prints_kitchen_tickets = true;

// Station names are cut to this many characters on a test ticket.
inline constexpr std::size_t test_station_chars = 40;

WindowSpec printer_window_spec();

// Shows and focuses the Printers window, or creates it. UI thread.
void open_printer_window(App& app);

// The answer of `list_printers` from what was read: the installed printers, the settings, the
// station fetch and each station's last ticket outcome.
Json printers_answer(const std::vector<std::string>& printers, const PrintCfg& cfg,
                     const StationsOutcome& fetched,
                     const std::map<std::uint64_t, StationStatus>& status);

// The test ticket for a station name (cut to 40 characters) and paper width, at `time` ("HH:MM").
Json test_ticket_job(const std::string& station, double paper, const std::string& time);

// The commands. `env` gives the service, the wall clock and the ticket printer (the application
// passes production_kitchen_env(app)). Failures are the texts the page shows after its prefix.
Task<Result<Json>> list_printers(App& app, const KitchenEnv& env);
Task<Status> set_printer(App& app, std::optional<std::string> name);
Task<Status> set_stations(App& app, const KitchenEnv& env, Json map);
Task<Status> set_raw(App& app, std::string name, bool on);
// Prints the calling window's page (`label`), whose print layout holds only its test receipt.
Task<Status> test_print(App& app, std::string label, std::string name);
Task<Status> test_station(App& app, const KitchenEnv& env, std::string name, std::string station,
                          double paper);

}  // namespace kv
