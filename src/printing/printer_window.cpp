/*
 * Implements the Printers window's commands. Each command reads printer.json and the installed
 * printer list afresh on the blocking pool. The setting commands check a chosen name inside
 * change_print_cfg, so the check and the save happen under the same lock against the same list.
 * list_printers gathers the settings, the printers, the station fetch and each station's last
 * outcome, and hands them to printers_answer to build the page's JSON. Successful changes and
 * every test outcome are written to the print log.
 */
#include "printing/printer_window.hpp"

#include <algorithm>
#include <utility>

#include "base/config.hpp"
#include "kot/kitchen_loop.hpp"
#include "kot/ticket.hpp"
#include "platform/printers.hpp"
#include "printing/log.hpp"
#include "printing/print_cfg_change.hpp"
#include "printing/silent_print.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

// The error text for a name that is not in the installed list; the page shows it after its own
// prefix.
constexpr const char* unknown_printer = "unknown printer";

// Installed means an exact, case-sensitive match: a name that differs only in case is another
// queue, or none.
bool installed(const std::vector<std::string>& printers, const std::string& name) {
    return std::find(printers.begin(), printers.end(), name) != printers.end();
}

// Runs on the blocking pool because listing printers asks the platform. Only the Printers pointer
// is captured, not the whole App.
Task<std::vector<std::string>> installed_printers(App& app) {
    Printers* printers = &app.shell.printers();
    auto list = [printers] { return printers->list_installed_printers(); };
    std::vector<std::string> result = co_await run_blocking(app.runtime, std::move(list));
    co_return result;
}

// An absent setting becomes JSON null; a present one stays a string, even when it is empty.
Json null_or(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

WindowSpec printer_window_spec() {
    WindowSpec w;
    w.label = printer_label;
    w.title = "Kelvora — প্রিন্টার / Printers";
    w.url = std::string(config::local_origin) + "/printer.html";
    w.width = 600;
    w.height = 760;
    w.min_width = 420;
    w.min_height = 480;
    return w;
}

// A second open brings back the existing window under the same label instead of creating another
// one; the results of these shell calls are ignored.
void open_printer_window(App& app) {
    if (app.shell.window_info(printer_label).exists) {
        (void)app.shell.unminimize(printer_label);
        (void)app.shell.show(printer_label);
        (void)app.shell.focus(printer_label);
        return;
    }
    (void)app.shell.create_window(printer_window_spec());
}

Json printers_answer(const std::vector<std::string>& printers, const PrintCfg& cfg,
                     const StationsOutcome& fetched,
                     const std::map<std::uint64_t, StationStatus>& status) {
    Json answer = Json::object();
    answer["printers"] = printers;
    answer["chosen"] = null_or(cfg.receipt);
    answer["raw"] = Json::array();
    for (const auto& name : cfg.raw) answer["raw"].push_back(name);
    answer["windows"] = prints_kitchen_tickets;
    // An error from the fetch means it failed, and an empty value means signed out. A failed fetch
    // therefore still reports signed_in true, with stations_error set.
    const bool signed_out = fetched && !*fetched;
    answer["signed_in"] = !signed_out;
    answer["stations"] = Json::array();
    answer["stations_error"] = fetched ? Json(nullptr) : Json(fetched.error());
    // Without a station list, the answer keeps its empty stations array.
    if (!fetched || !*fetched) return answer;

    const StationList& list = **fetched;
    for (const Station& s : list.stations) {
        Json row = Json::object();
        row["id"] = s.id;
        row["name"] = s.name;
        row["kind"] = s.kind.value_or("");
        // Any paper width other than 58 shows as 80 (76 → 80). An absent copies count is 1, and
        // the count is clamped to 1..3 (0 → 1, 5 → 3).
        row["paper"] = s.paper == 58u ? 58 : 80;
        row["copies"] = std::clamp<std::uint64_t>(s.copies.value_or(1), 1, 3);
        // Station ids are the shop's own: a mapping saved under another shop names someone
        // else's stations.
        std::optional<std::string> printer;
        if (cfg.shop == list.shop) {
            // Keys are decimal strings, so station 12 is looked up as "12".
            if (auto it = cfg.stations.find(std::to_string(s.id)); it != cfg.stations.end()) {
                printer = it->second;
            }
        }
        row["printer"] = null_or(printer);
        auto st = status.find(s.id);
        // A station with no recorded outcome shows last as null and last_ok as true, so it is not
        // flagged as failing.
        row["last"] = st == status.end() ? Json(nullptr) : Json(st->second.last);
        row["last_ok"] = st == status.end() || st->second.last_ok;
        answer["stations"].push_back(std::move(row));
    }
    return answer;
}

Json test_ticket_job(const std::string& station, double paper, const std::string& time) {
    Json job = Json::object();
    job["test"] = true;
    job["station"] = first_chars(station, test_station_chars);
    // Only exactly 58 gives 58; any other value, such as 57.9, prints at 80. The rest of the
    // ticket is fixed sample content.
    job["paper"] = paper == 58 ? 58 : 80;
    job["kind"] = "table";
    job["table"] = "5";
    job["no"] = 0;
    job["time"] = time;
    job["shop"] = "Kelvora";
    job["lines"] = Json::array({
        Json{{"qty", 2},
             {"name", "চিকেন বিরিয়ানি / Chicken biryani"},
             {"opts", "Large"},
             {"note", ""}},
        Json{{"qty", 1},
             {"name", "বোরহানি / Borhani"},
             {"opts", ""},
             {"note", "কম ঝাল / less spicy"}},
    });
    return job;
}

Task<Result<Json>> list_printers(App& app, const KitchenEnv& env) {
    // Both are read before the network is asked, so a slow service never delays them.
    const std::filesystem::path folder = app.folders.config;
    auto read_cfg = [folder] { return load_print_cfg(folder); };
    const PrintCfg cfg = co_await run_blocking(app.runtime, std::move(read_cfg));
    const std::vector<std::string> printers = co_await installed_printers(app);

    const StationsOutcome fetched = co_await fetch_stations(app, env, true);
    std::map<std::uint64_t, StationStatus> status;
    // Copies each listed station's last outcome out of the kitchen state, so printers_answer works
    // on its own copy; stations not in the list are left out.
    if (fetched && *fetched) {
        app.kot->with([&](Kot& k) {
            for (const Station& s : (*fetched)->stations) {
                if (auto it = k.station_status.find(s.id); it != k.station_status.end()) {
                    status.insert(*it);
                }
            }
        });
    }
    co_return printers_answer(printers, cfg, fetched, status);
}

Task<Status> set_printer(App& app, std::optional<std::string> name) {
    // An empty name counts as none, which saves "always ask".
    if (name && name->empty()) name.reset();
    Printers* printers = &app.shell.printers();
    // The check runs under the settings lock against a list read at that moment. An unknown name
    // returns an error, which skips the save and leaves the file as it was.
    auto change = [printers, name](PrintCfg& cfg) -> Status {
        if (name && !installed(printers->list_installed_printers(), *name)) {
            return err(unknown_printer);
        }
        cfg.receipt = name;
        return {};
    };
    Status saved = co_await change_print_cfg(app, std::move(change));
    if (!saved) co_return saved;
    // Logged only after the save succeeded.
    append_log(app, print_log, "receipt printer set: " + name.value_or("(always ask)"));
    co_return Status{};
}

Task<Status> set_raw(App& app, std::string name, bool on) {
    Printers* printers = &app.shell.printers();
    auto change = [printers, name, on](PrintCfg& cfg) -> Status {
        // Turning a printer off needs no installed check, so a printer that has since been removed
        // can still be taken off; erasing an absent name changes nothing.
        if (!on) {
            cfg.raw.erase(name);
            return {};
        }
        if (!installed(printers->list_installed_printers(), name)) return err(unknown_printer);
        cfg.raw.insert(name);
        return {};
    };
    Status saved = co_await change_print_cfg(app, std::move(change));
    if (!saved) co_return saved;
    append_log(app, print_log,
               std::string("direct thermal (ESC/POS) ") + (on ? "on" : "off") + " for " + name);
    co_return Status{};
}

Task<Status> set_stations(App& app, const KitchenEnv& env, Json map) {
    // A fetch error is returned as its own text, and a signed-out result gives "not signed in";
    // either way nothing is saved.
    const StationsOutcome fetched = co_await fetch_stations(app, env, false);
    if (!fetched) co_return err(fetched.error());
    if (!*fetched) co_return err("not signed in");
    const StationList list = **fetched;

    // Ascending key order, whatever order the page wrote the members in.
    std::map<std::string, Json> wanted;
    for (auto& [key, value] : map.items()) wanted[key] = value;

    Printers* printers = &app.shell.printers();
    // The change lambda is moved into the job, so the mapping it saved comes back through this
    // shared map for the log line.
    auto chosen = std::make_shared<std::map<std::string, std::string>>();
    auto change = [printers, list, wanted = std::move(wanted), chosen](PrintCfg& cfg) -> Status {
        const std::vector<std::string> names = printers->list_installed_printers();
        std::map<std::string, std::string> next;
        for (const auto& [key, value] : wanted) {
            // A null or empty value clears that station. Keys that match none of the shop's
            // stations are dropped without a check. For a known station, a non-string value or an
            // uninstalled printer fails the whole change. Example: {"12":"Kitchen","99":"X"} with
            // only station 12 and Kitchen installed gives {"12":"Kitchen"}.
            if (value.is_null() ||
                (value.is_string() && value.get_ref<const std::string&>().empty())) {
                continue;
            }
            for (const Station& s : list.stations) {
                if (std::to_string(s.id) != key) continue;
                if (!value.is_string() || !installed(names, value.get<std::string>())) {
                    return err(unknown_printer);
                }
                next[key] = value.get<std::string>();
            }
        }
        // The new map replaces the old one whole and is stamped with the fetched list's shop, so
        // mappings saved under another shop are dropped.
        cfg.shop = list.shop;
        cfg.stations = next;
        *chosen = std::move(next);
        return {};
    };
    Status saved = co_await change_print_cfg(app, std::move(change));
    if (!saved) co_return saved;

    std::string entries;
    // Entries follow ascending key order, for example "10→A, 9→B".
    for (const auto& [id, printer] : *chosen) {
        if (!entries.empty()) entries += ", ";
        entries += id + "→" + printer;
    }
    append_log(app, print_log, "station printers set: " + (entries.empty() ? "(none)" : entries));
    co_return Status{};
}

Task<Status> test_print(App& app, std::string label, std::string name) {
    auto has_window = [&app, label] { return app.shell.window_info(label).exists; };
    // The window check runs on the UI thread; an unknown label fails before any printer is listed.
    const bool window = co_await on_ui(app, std::move(has_window));
    if (!window) co_return err("no window labelled \"" + label + "\"");
    const std::vector<std::string> printers = co_await installed_printers(app);
    if (!installed(printers, name)) co_return err(unknown_printer);
    Status printed = co_await print_and_wait(app, label, name);
    // Both success and failure are logged, and the print's own status is returned.
    append_log(app, print_log, "test → " + name + (printed ? " ok" : " FAILED " + printed.error()));
    co_return printed;
}

Task<Status> test_station(App& app, const KitchenEnv& env, std::string name, std::string station,
                          double paper) {
    const std::vector<std::string> printers = co_await installed_printers(app);
    if (!installed(printers, name)) co_return err(unknown_printer);
    // `paper` passes through unchanged here; test_ticket_job reduces it to 58 or 80 and cuts the
    // station name.
    Json job = test_ticket_job(station, paper, env.local_time());
    // A test ticket has no job at the service to account for.
    SpoolJobStarted untracked;
    Status printed = co_await env.print(app, std::move(job), name, std::move(untracked));
    append_log(
        app, print_log,
        "test KOT " + station + " → " + name + (printed ? " ok" : " FAILED " + printed.error()));
    co_return printed;
}

}  // namespace kv
