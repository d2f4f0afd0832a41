#include "kot/kitchen_loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "kot/kitchen_api.hpp"
#include "kot/stations.hpp"
#include "kot/ticket.hpp"
#include "platform/system.hpp"
#include "printing/log.hpp"
#include "printing/print_cfg.hpp"
#include "printing/spool.hpp"
#include "shell/app.hpp"
#include "shell/startup_hooks.hpp"

namespace kv {

namespace {

std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reports, records and, on failure, tells the cook. Runs for every job with a usable id.
Task<void> finish_job(App& app, const KitchenEnv& env, const JobFields& job,
                      const std::string& token, const Status& outcome) {
    auto report = co_await desktop_api(app, env.service, "POST",
                                       "/desktop/api/prints/" + std::to_string(job.id) + "/done",
                                       token, done_body(job.claim, outcome));
    (void)report;  // the service keeps its own books; nothing is retried

    const std::string last = env.local_time();
    const auto now = env.now();
    const bool tell = app.kot->with([&](Kot& k) {
        k.station_status[job.station_id] = StationStatus{last, outcome.ok()};
        if (outcome.ok()) return false;
        if (k.notice_at && now - *k.notice_at <= kitchen_notice_gap) return false;
        k.notice_at = now;
        return true;
    });
    if (!tell) co_return;
    const bool english = app.alerts->with([](Alerts& a) { return a.english; });
    notify(app, std::string(config::product_name), ticket_failed_text(english, job.station));
}

}  // namespace

KitchenEnv production_kitchen_env() {
    KitchenEnv env;
    env.service = production_service();
    env.now = [] { return Clock::now(); };
    env.local_time = local_hhmm;
    env.sleep = [](Clock::duration d) { return sleep_for(d); };
    env.computer_name = kv::computer_name;
    env.print = [](App& app, Json job, std::string printer) {
        return print_ticket(app, std::move(job), std::move(printer));
    };
    return env;
}

std::string local_hhmm() {
    const std::time_t t = std::time(nullptr);
    const std::tm local = local_time(t).value_or(std::tm{});
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

std::string device_name(const std::optional<std::string>& computer_name) {
    std::string kept;
    if (computer_name) {
        for (unsigned char c : *computer_name) {
            if (kept.size() == device_name_chars) break;
            const bool ascii_alnum =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (ascii_alnum || c == '_' || c == '-') kept.push_back(char(c));
        }
    }
    return kept.empty() ? "Kelvora app" : "App " + kept;
}

std::optional<JobFields> read_job(const Json& job) {
    if (!job.is_object()) return std::nullopt;
    auto id = job.find("id");
    if (id == job.end() || !json_count(*id)) return std::nullopt;
    JobFields f;
    f.id = *json_count(*id);
    if (auto c = job.find("claim"); c != job.end() && c->is_string()) f.claim = *c;
    if (auto s = job.find("station_id"); s != job.end()) f.station_id = json_count(*s).value_or(0);
    if (auto s = job.find("station"); s != job.end() && s->is_string()) f.station = *s;
    if (auto c = job.find("copies"); c != job.end()) {
        const std::uint64_t n = json_count(*c).value_or(1);
        f.copies = n == 0 ? 1 : std::min(n, max_copies);
    }
    if (auto n = job.find("no"); n != job.end()) {
        std::string text = compact(*n);
        const auto first = text.find_first_not_of('"');
        if (first == std::string::npos) {
            text.clear();
        } else {
            text = text.substr(first, text.find_last_not_of('"') - first + 1);
        }
        f.no = std::move(text);
    }
    auto type = job.find("type");
    f.label = type != job.end() && type->is_string() && *type == "bill" ? "BILL" : "KOT";
    return f;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

std::string done_body(const std::string& claim, const Status& outcome) {
    Json body = Json::object();
    body["claim"] = claim;
    if (!outcome) body["error"] = first_chars(outcome.error(), done_error_chars);
    body["ok"] = outcome.ok();
    return compact(body);
}

std::string ticket_failed_text(bool english, const std::string& station) {
    if (english) {
        return "Kitchen ticket for \"" + station +
               "\" did not print. Check the printer; you can print it again from the Printers "
               "page.";
    }
    return "\"" + station +
           "\"-এর কিচেন টিকিট প্রিন্ট হয়নি। প্রিন্টার দেখুন; প্রিন্টার পাতা থেকে আবার প্রিন্ট করা যাবে।";
}

Task<Status> kitchen_cycle(App& app, const KitchenEnv& env) {
    const PrintCfg cfg = load_print_cfg(app);
    if (cfg.stations.empty()) co_return Status{};

    auto stations = co_await fetch_stations(app, env, false);
    if (!stations) co_return Status(err(stations.error()));
    if (!*stations) co_return Status{};
    if ((*stations)->shop != cfg.shop) co_return Status{};

    const std::vector<std::string> installed = co_await list_installed_printers(app);
    auto printer_for = [&](std::uint64_t station) -> std::optional<std::string> {
        auto it = cfg.stations.find(std::to_string(station));
        if (it == cfg.stations.end()) return std::nullopt;
        if (std::find(installed.begin(), installed.end(), it->second) == installed.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    Json ids = Json::array();
    for (const Station& s : (*stations)->stations) {
        if (printer_for(s.id)) ids.push_back(s.id);
    }
    if (ids.empty()) co_return Status{};

    const std::optional<std::string> token =
        app.alerts->with([](Alerts& a) { return a.link_token; });
    if (!token) co_return Status{};

    Json poll = Json::object();
    poll["caps"] = Json::array({"bill"});
    poll["device"] = device_name(env.computer_name());
    poll["stations"] = std::move(ids);
    auto response = co_await desktop_api(app, env.service, "POST", "/desktop/api/prints", *token,
                                         compact(poll));
    if (!response) co_return Status(err(response.error()));
    if (response->status == 401) {
        app.kot->with([](Kot& k) { k.stations_at.reset(); });
        co_return Status{};
    }
    if (response->status < 200 || response->status > 299) {
        co_return Status(err("status " + std::to_string(response->status)));
    }
    Json answer = Json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) co_return Status(err("the print job list is not JSON"));

    std::string shop;
    Json jobs = Json::array();
    if (answer.is_object()) {
        if (auto s = answer.find("shop"); s != answer.end() && s->is_string()) shop = *s;
        if (auto j = answer.find("jobs"); j != answer.end() && j->is_array()) jobs = std::move(*j);
    }

    for (Json& job : jobs) {
        const std::optional<JobFields> fields = read_job(job);
        if (!fields) continue;
        job["shop"] = shop;
        const std::optional<std::string> printer = printer_for(fields->station_id);
        Status outcome;
        if (!printer) {
            outcome = err(no_printer_here);
        } else {
            for (std::uint64_t copy = 0; copy < fields->copies && outcome; ++copy) {
                outcome = co_await env.print(app, job, *printer);
            }
            append_log(app, print_log,
                       fields->label + " #" + fields->no + " " + fields->station + " → " +
                           *printer + " " +
                           (outcome ? std::string("ok") : "FAILED " + outcome.error()));
        }
        co_await finish_job(app, env, *fields, *token, outcome);
    }
    co_return Status{};
}

Task<void> kitchen_loop(App& app) {
    return kitchen_loop(app, production_kitchen_env());
}

Task<void> kitchen_loop(App& app, KitchenEnv env) {
    co_await env.sleep(kitchen_interval);
    for (;;) {
        Status result = err("the check stopped unexpectedly");
        try {
            result = co_await kitchen_cycle(app, env);
        } catch (const std::exception& e) {
            result = err(e.what());
        }
        if (!result) {
            append_log(app, print_log, "KOT check failed: " + result.error());
            co_await env.sleep(kitchen_backoff);
        }
        co_await env.sleep(kitchen_interval);
    }
}

void start_kitchen_task(App& app) {
    app.runtime.spawn(kitchen_loop(app));
}

}  // namespace kv
