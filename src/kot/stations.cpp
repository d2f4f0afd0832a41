/*
 * Turns the service's station list into a StationList and keeps it in the shared Kot state as a
 * cache. parse_stations rejects the whole answer when the shop id, any station id or name is
 * missing, or when kind, paper or copies has the wrong type. fetch_stations first reads the link
 * token and reports signed out (no value) when there is none. It reuses the cache only for the
 * same token while the cache is young enough; otherwise it sends a GET, and only a successful
 * parse refreshes the cache.
 */
#include "kot/stations.hpp"

#include "kot/kitchen_api.hpp"
#include "shell/app.hpp"

namespace kv {

// A number the parser keeps as unsigned or as a non-negative signed integer counts; -1, 2.5 and
// "3" all give nothing.
std::optional<std::uint64_t> json_count(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

Result<StationList> parse_stations(std::string_view body) {
    auto parsed = parse_json(body, "the station list");
    if (!parsed) return err(parsed.error());
    const Json& answer = *parsed;
    if (!answer.is_object()) return err("the station list is not a JSON object");
    StationList list;
    auto shop = answer.find("shop");
    if (shop == answer.end() || !json_count(*shop)) {
        return err("the station list has no shop id");
    }
    list.shop = *json_count(*shop);
    auto stations = answer.find("stations");
    if (stations == answer.end() || !stations->is_array()) {
        return err("the station list has no stations array");
    }
    for (const auto& s : *stations) {
        if (!s.is_object()) return err("a station is not a JSON object");
        Station station;
        auto id = s.find("id");
        auto name = s.find("name");
        if (id == s.end() || !json_count(*id)) return err("a station has no id");
        if (name == s.end() || !name->is_string()) return err("a station has no name");
        station.id = *json_count(*id);
        station.name = name->get<std::string>();
        // A null kind counts as absent, so the station keeps its default kind.
        if (auto kind = s.find("kind"); kind != s.end() && !kind->is_null()) {
            if (!kind->is_string()) return err("a station's kind is not text");
            station.kind = kind->get<std::string>();
        }
        // Member pointers let paper and copies share one check. Null or absent keeps the default,
        // and a negative or fractional value fails the whole list.
        for (auto [key, field] :
             {std::pair{"paper", &Station::paper}, std::pair{"copies", &Station::copies}}) {
            auto it = s.find(key);
            if (it == s.end() || it->is_null()) continue;
            auto n = json_count(*it);
            if (!n) return err(std::string("a station's ") + key + " is not a whole number");
            station.*field = *n;
        }
        list.stations.push_back(std::move(station));
    }
    return list;
}

Task<StationsOutcome> fetch_stations(App& app, bool force) {
    const KitchenEnv env = production_kitchen_env(app);
    StationsOutcome result = co_await fetch_stations(app, env, force);
    co_return result;
}

Task<StationsOutcome> fetch_stations(App& app, const KitchenEnv& env, bool force) {
    const std::optional<std::string> token =
        app.alerts->with([](Alerts& a) { return a.link_token; });
    if (!token) co_return std::optional<StationList>{};

    const auto now = env.now();
    std::optional<StationList> cached = app.kot->with([&](Kot& k) -> std::optional<StationList> {
        // Age is compared with >=, so a list fetched exactly 300 s ago is fetched again.
        if (force || k.stations_token != token || !k.stations_at) return std::nullopt;
        if (now - *k.stations_at >= station_cache_time) return std::nullopt;
        return StationList{k.stations_shop, k.stations_cache};
    });
    if (cached) co_return cached;

    auto response = co_await desktop_api(app, env.service, "GET", "/desktop/api/stations", *token);
    if (!response) co_return err(response.error());
    // A 401 answers as signed out and leaves the cache untouched.
    if (response->status == 401) co_return std::optional<StationList>{};
    if (response->status < 200 || response->status > 299) {
        co_return err("status " + std::to_string(response->status));
    }
    auto list = parse_stations(response->body);
    if (!list) co_return err(list.error());

    // Read after the response arrives, so the cache's age counts from then and not from the
    // request.
    const auto fetched = env.now();
    app.kot->with([&](Kot& k) {
        // Runs before stations_token is overwritten, since it compares against the old token; a
        // refetch with the same token keeps the station outcomes.
        if (k.stations_token != token) k.station_status.clear();
        k.stations_token = token;
        k.stations_shop = list->shop;
        k.stations_cache = list->stations;
        k.stations_at = fetched;
    });
    co_return std::optional<StationList>(std::move(*list));
}

}  // namespace kv
