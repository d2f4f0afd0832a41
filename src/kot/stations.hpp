// The print stations of the signed-in shop, fetched from the service and cached per link token.
// The kitchen loop and the Printers window's commands share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "kot/kitchen_env.hpp"
#include "shell/state.hpp"

namespace kv {

struct App;

inline constexpr std::chrono::seconds station_cache_time{300};

struct StationList {
    std::uint64_t shop = 0;
    std::vector<Station> stations;
};

// An error text, signed out (no value), or the stations with their shop id.
using StationsOutcome = Result<std::optional<StationList>>;

// The cached list while it is younger than 300 s and was fetched with the current link token,
// unless `force`; otherwise a fresh GET. A fetch with a new token forgets every station's last
// ticket outcome.
Task<StationsOutcome> fetch_stations(App& app, bool force);
Task<StationsOutcome> fetch_stations(App& app, const KitchenEnv& env, bool force);

// The answer of "/desktop/api/stations": {"shop": id, "stations": [{"id", "name", "kind"?,
// "paper"?, "copies"?}...]}; anything else is an error text.
Result<StationList> parse_stations(std::string_view body);

// A JSON value that is a whole number from 0 up.
std::optional<std::uint64_t> json_count(const Json& v);

}  // namespace kv
