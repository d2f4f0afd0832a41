#include "kot/kitchen_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "kot/done_reports.hpp"
#include "kot/journal.hpp"
#include "kot/kitchen_api.hpp"
#include "kot/kitchen_notices.hpp"
#include "kot/poll_answer.hpp"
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

constexpr std::chrono::milliseconds journal_report_poll{20};

std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

DoneReport report_of(std::uint64_t id, const std::string& claim, const Status& outcome,
                     const std::string& token, std::uint64_t shop) {
    DoneReport r;
    r.id = id;
    r.claim = claim;
    r.body = done_body(claim, outcome);
    r.token = token;
    r.shop = shop;
    return r;
}

// Shows the "did not print" notification for `station` unless one was shown in the last 120 s.
void tell_cook(App& app, const KitchenEnv& env, const std::string& station) {
    const auto now = env.now();
    const bool tell = app.kot->with([&](Kot& k) {
        if (k.notice_at && now - *k.notice_at <= kitchen_notice_gap) return false;
        k.notice_at = now;
        return true;
    });
    if (!tell) return;
    const bool english = app.alerts->with([](Alerts& a) { return a.english; });
    notify(app, std::string(config::product_name), ticket_failed_text(english, station));
}

// Queues the done report, records the station's outcome and, on failure, tells the cook. Runs
// for every job with a usable id that was handled (printed or not) in this hand-out. A journaled
// job's entry gets its outcome first, so that a later run reports that instead of guessing.
void finish_job(App& app, const KitchenEnv& env, const JobFields& job, const std::string& token,
                std::uint64_t shop, const Status& outcome, bool journaled) {
    if (journaled) (void)journal_outcome(journal_path(app), job.id, job.claim, outcome);
    const std::string last = env.local_time();
    app.kot->with([&](Kot& k) {
        k.station_status[job.station_id] = StationStatus{last, outcome.ok()};
        std::erase_if(k.handled, [&](const HandledJob& h) {
            return h.id == job.id && h.claim == job.claim && h.shop == shop;
        });
        k.handled.push_back(HandledJob{job.id, job.claim, outcome.ok(),
                                       outcome.ok() ? std::string() : outcome.error(), shop,
                                       false});
        trim_handled(k);
    });
    queue_done_report(app, env, report_of(job.id, job.claim, outcome, token, shop));
    if (!outcome) tell_cook(app, env, job.station);
}

// What to report again, without printing, for a job handled lately in this shop: a job that
// printed is not printed again whatever claim it comes back with (its report may have been lost,
// and the service handed it out anew); a failed one is, when the service hands it out anew, but
// not for a repeat of the very same hand-out.
std::optional<Status> handled_before(App& app, const JobFields& job, std::uint64_t shop) {
    return app.kot->with([&](Kot& k) -> std::optional<Status> {
        for (auto it = k.handled.rbegin(); it != k.handled.rend(); ++it) {
            if (it->id != job.id || it->shop != shop) continue;
            if (it->ok) return Status{};
            if (it->claim == job.claim) return Status(err(it->error));
        }
        return std::nullopt;
    });
}

// Reports `before` for a hand-out of a job handled earlier, without printing it. The hand-out is
// remembered like the first one until the service takes its report: it is what keeps the ticket
// from printing again once the earlier hand-out's report gave way to this one.
void report_again(App& app, const KitchenEnv& env, const JobFields& job, const Status& before,
                  const std::string& token, std::uint64_t shop) {
    app.kot->with([&](Kot& k) {
        const bool known = std::any_of(k.handled.begin(), k.handled.end(), [&](auto& h) {
            return h.id == job.id && h.claim == job.claim && h.shop == shop;
        });
        if (known) return;
        k.handled.push_back(HandledJob{job.id, job.claim, before.ok(),
                                       before.ok() ? std::string() : before.error(), shop, false});
        trim_handled(k);
    });
    queue_done_report(app, env, report_of(job.id, job.claim, before, token, shop));
}

std::string log_line(const JobFields& job, const std::string& printer, const Status& outcome) {
    return job.label + " #" + job.no + " " + job.station + " → " + printer + " " +
           (outcome ? std::string("ok") : "FAILED " + outcome.error());
}

struct MissingPrinter {
    std::uint64_t station = 0;
    std::string name;
    std::string printer;
};

// Stations whose printer is gone keep their tickets at the service (they are left out of the
// poll) until it is back; the cook hears of it once, under the 120 s rule, sees the station
// failed in the Printers window, and print.log says when it went and when it came back.
void note_missing_printers(App& app, const KitchenEnv& env,
                           const std::vector<MissingPrinter>& missing, const std::string& why) {
    const std::string last = env.local_time();
    std::vector<const MissingPrinter*> gone;
    std::vector<std::uint64_t> back;
    bool untold = false;
    app.kot->with([&](Kot& k) {
        for (const MissingPrinter& m : missing) {
            if (k.printer_missing.emplace(m.station, false).second) {
                gone.push_back(&m);
                k.station_status[m.station] = StationStatus{last, false};
            }
        }
        for (auto it = k.printer_missing.begin(); it != k.printer_missing.end();) {
            const bool still = std::any_of(missing.begin(), missing.end(),
                                           [&](const auto& m) { return m.station == it->first; });
            if (still) {
                untold = untold || !it->second;
                ++it;
            } else {
                back.push_back(it->first);
                it = k.printer_missing.erase(it);
            }
        }
    });
    for (const MissingPrinter* m : gone) {
        append_log(app, print_log,
                   "KOT check: printer " + m->printer + " of " + m->name + " is missing (" + why +
                       "); its tickets wait at the service");
    }
    for (std::uint64_t station : back) {
        append_log(app, print_log,
                   "KOT check: the printer of station " + std::to_string(station) +
                       " is back; its tickets print again");
    }
    if (!untold) return;
    const auto now = env.now();
    std::string names;
    const bool tell = app.kot->with([&](Kot& k) {
        if (k.notice_at && now - *k.notice_at <= kitchen_notice_gap) return false;
        k.notice_at = now;
        for (const MissingPrinter& m : missing) {
            auto it = k.printer_missing.find(m.station);
            if (it == k.printer_missing.end() || it->second) continue;
            it->second = true;
            names += (names.empty() ? "" : ", ") + m.name;
        }
        return !names.empty();
    });
    if (!tell) return;
    const bool english = app.alerts->with([](Alerts& a) { return a.english; });
    notify(app, std::string(config::product_name), ticket_failed_text(english, names));
}

JobFields entry_fields(const JournalEntry& e) {
    JobFields job;
    job.id = e.id;
    job.claim = e.claim;
    job.station_id = e.station_id;
    job.station = e.station;
    job.no = e.no;
    job.label = e.label.empty() ? "KOT" : e.label;
    job.copies = e.copies;
    return job;
}

// What became of one ticket an earlier run gave to the printer and could not finish: each of its
// spooler jobs is asked of the spooler (only while it is still the job that run made), on a
// thread of its own, since a job on a dead printer is followed until the limits give up on it.
Task<Status> settle_entry(App& app, JournalEntry e) {
    if (e.spool_jobs.empty()) {
        co_return Status(err("not printed: the app stopped before the ticket went to the printer"));
    }
    Printers* printers = &app.shell.printers();
    for (const SpoolJob& job : e.spool_jobs) {
        auto ask = [printers, job] { return printers->job_printed(job, ticket_follow_limits); };
        Status copy = co_await run_transfer(app.runtime, std::move(ask));
        if (!copy) co_return Status(err(copy.error()));
    }
    if (e.spool_jobs.size() < e.copies) {
        co_return Status(err("only " + std::to_string(e.spool_jobs.size()) + " of " +
                             std::to_string(e.copies) +
                             " copies went to the printer before the app stopped"));
    }
    co_return Status{};
}

struct Settling {
    std::mutex mutex;
    std::vector<std::optional<Status>> outcomes;
    std::size_t left = 0;
};

Task<void> settle_into(App& app, JournalEntry e, std::shared_ptr<Settling> into, std::size_t i) {
    Status outcome = err("the ticket could not be followed");
    try {
        outcome = co_await settle_entry(app, std::move(e));
    } catch (const std::exception& x) {
        outcome = err(x.what());
    }
    std::lock_guard lock(into->mutex);
    into->outcomes[i] = std::move(outcome);
    --into->left;
}

// The tickets an earlier run gave to the printer and the service never took the report of, before
// this run prints anything. An entry with its outcome recorded is reported again as it was; the
// others are asked of the spooler, all side by side, then reported. Each is remembered as handled
// until the service takes its report, so that a ticket that came out is not printed again when the
// service hands it out anew. Entries of another shop are left as they are, for a link to their
// own shop: its job ids are not this shop's, and this link must not report for it.
Task<void> settle_journal(App& app, const KitchenEnv& env, const std::string& token,
                          std::uint64_t shop) {
    const std::filesystem::path path = journal_path(app);
    std::vector<JournalEntry> entries = read_journal(path);
    const std::size_t all = entries.size();
    std::erase_if(entries, [&](const JournalEntry& e) { return e.shop != 0 && e.shop != shop; });
    if (entries.size() < all) {
        append_log(app, print_log,
                   "KOT journal: " + std::to_string(all - entries.size()) +
                       " tickets of another shop are kept for when it is linked here again");
    }
    auto settling = std::make_shared<Settling>();
    settling->outcomes.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        if (e.settled) {
            settling->outcomes[i] = e.ok ? Status{} : Status(err(e.error));
            continue;
        }
        {
            std::lock_guard lock(settling->mutex);
            ++settling->left;
        }
        app.runtime.spawn(settle_into(app, e, settling, i));
    }
    for (;;) {
        {
            std::lock_guard lock(settling->mutex);
            if (settling->left == 0) break;
        }
        co_await sleep_for(journal_report_poll);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const JournalEntry& e = entries[i];
        const Status outcome = *settling->outcomes[i];
        const JobFields job = entry_fields(e);
        if (e.settled) {
            // Logged, told and shown by the run that printed it: only the report is owed.
            app.kot->with([&](Kot& k) {
                k.handled.push_back(HandledJob{e.id, e.claim, e.ok, e.error, shop, false});
            });
            queue_done_report(app, env, report_of(e.id, e.claim, outcome, token, shop));
            continue;
        }
        append_log(app, print_log, log_line(job, e.printer, outcome) + " (after a restart)");
        finish_job(app, env, job, token, shop, outcome, true);
    }
    // The service hears of these before it is asked for jobs again: otherwise it might hand one
    // of them out once more. Each report ends by its deadline; one it did not take waits for a
    // later check, and its job is not printed again meanwhile.
    while (!entries.empty() && done_reports_pending(app)) co_await sleep_for(journal_report_poll);
}

// Prints every copy of a job, journaled so that a run that ends mid-ticket can tell later what
// became of it: the entry is written, whole and flushed, once the spooler has made the first
// copy's job and before any byte of it goes out (a run that ends earlier sent nothing, and the
// service's next hand-out prints the ticket as it should). Stops at the first copy that fails.
// A journal that cannot be written costs only the safety net after a crash: the ticket prints all
// the same, and the cook hears of it.
Task<Status> print_copies(App& app, const KitchenEnv& env, const Json& job, const JobFields& fields,
                          const std::string& printer, const std::string& token, std::uint64_t shop,
                          bool* journaled) {
    JournalEntry entry;
    entry.id = fields.id;
    entry.claim = fields.claim;
    entry.printer = printer;
    entry.copies = fields.copies;
    entry.label = fields.label;
    entry.no = fields.no;
    entry.station = fields.station;
    entry.station_id = fields.station_id;
    entry.shop = shop;
    entry.account = account_key(token);
    // Written from the thread that sends the job; read here once the copies are done.
    struct Writes {
        std::mutex mutex;
        bool written = false;
        std::string trouble;
    };
    auto writes = std::make_shared<Writes>();
    SpoolJobStarted started = [path = journal_path(app), entry, writes](const SpoolJob& spool_job) {
        std::lock_guard lock(writes->mutex);
        Status w;
        if (!writes->written) {
            JournalEntry first = entry;
            first.spool_jobs = {spool_job};
            w = journal_add(path, first);
            writes->written = w.ok();
        } else {
            w = journal_spooled(path, entry.id, entry.claim, spool_job);
        }
        if (!w && writes->trouble.empty()) writes->trouble = w.error();
    };
    Status outcome;
    for (std::uint64_t copy = 0; copy < fields.copies && outcome; ++copy) {
        outcome = co_await env.print(app, job, printer, started);
    }
    std::string trouble;
    {
        std::lock_guard lock(writes->mutex);
        *journaled = writes->written;
        trouble = writes->trouble;
    }
    if (!trouble.empty()) {
        journal_failed(app, env, trouble);
    } else if (*journaled) {
        journal_written(app);
    }
    co_return outcome;
}

// One job, from its printing to its report: every copy printed on `printer` (none when there is
// no printer for its station here, or the job cannot be read), the print.log line, the done
// report and the station's outcome.
Task<void> handle_job(App& app, const KitchenEnv& env, const Json& job, const JobFields& fields,
                      const std::optional<std::string>& printer, const std::string& token,
                      std::uint64_t shop, bool unreadable) {
    Status outcome;
    bool journaled = false;
    if (unreadable) {
        outcome = err("the print job cannot be read: it is nested too deeply");
        if (printer) append_log(app, print_log, log_line(fields, *printer, outcome));
    } else if (!printer) {
        outcome = err(no_printer_here);
    } else {
        outcome = co_await print_copies(app, env, job, fields, *printer, token, shop, &journaled);
        append_log(app, print_log, log_line(fields, *printer, outcome));
    }
    finish_job(app, env, fields, token, shop, outcome, journaled);
}

// A station's lane: its tickets one after another, in the order they were handed out, each with
// all its copies, side by side with the other stations' lanes. It ends when its station has no
// ticket left; the next one handed out starts it anew.
Task<void> run_lane(App& app, KitchenEnv env, std::uint64_t station) {
    for (;;) {
        // The ticket stays first in the lane while it prints: the lane counts as busy.
        std::optional<LaneTicket> next = app.kot->with([&](Kot& k) -> std::optional<LaneTicket> {
            auto it = k.lanes.find(station);
            if (it == k.lanes.end()) return std::nullopt;
            if (it->second.empty()) {
                k.lanes.erase(it);
                return std::nullopt;
            }
            return it->second.front();
        });
        if (!next) co_return;
        const std::optional<JobFields> fields = read_job(next->job);
        const std::optional<std::string> printer = next->printer;
        try {
            if (fields)
                co_await handle_job(app, env, next->job, *fields, printer, next->token, next->shop,
                                    false);
        } catch (const std::exception& e) {
            // What a lane cannot finish stays with the service, which hands it out again; the
            // station's later tickets still print.
            append_log(app, print_log, "KOT check failed: " + std::string(e.what()));
        }
        app.kot->with([&](Kot& k) {
            auto it = k.lanes.find(station);
            if (it != k.lanes.end() && !it->second.empty()) it->second.pop_front();
            k.in_flight.erase(next->id);
        });
    }
}

// Puts the job at the end of its station's lane, starting the lane when it is idle. False when
// the lane is full: the job is left to the service (neither printed nor reported) and comes back
// in a later hand-out.
bool enqueue(App& app, const KitchenEnv& env, std::uint64_t station, LaneTicket ticket) {
    bool start = false;
    const bool queued = app.kot->with([&](Kot& k) {
        auto [lane, made] = k.lanes.try_emplace(station);
        if (lane->second.size() >= lane_tickets_max) return false;
        start = made;
        k.in_flight.insert(ticket.id);
        lane->second.push_back(std::move(ticket));
        return true;
    });
    if (start) app.runtime.spawn(run_lane(app, env, station));
    return queued;
}

bool lane_busy(App& app, std::uint64_t station) {
    return app.kot->with([&](Kot& k) { return k.lanes.contains(station); });
}

}  // namespace

bool kitchen_lanes_busy(App& app) {
    return app.kot->with([](Kot& k) { return !k.lanes.empty(); });
}

KitchenEnv production_kitchen_env(const App& app) {
    KitchenEnv env;
    env.service = app.service;
    env.now = [] { return Clock::now(); };
    env.local_time = local_hhmm;
    env.sleep = [](Clock::duration d) { return sleep_for(d); };
    env.computer_name = kv::computer_name;
    env.print = [](App& app, Json job, std::string printer, SpoolJobStarted started) {
        return print_ticket(app, std::move(job), std::move(printer), nullptr, std::move(started));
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

    const Result<std::vector<std::string>> listed = co_await installed_printers(app);
    const std::vector<std::string> installed = listed ? *listed : std::vector<std::string>{};
    auto printer_for = [&](std::uint64_t station) -> std::optional<std::string> {
        auto it = cfg.stations.find(std::to_string(station));
        if (it == cfg.stations.end()) return std::nullopt;
        if (std::find(installed.begin(), installed.end(), it->second) == installed.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    Json ids = Json::array();
    std::vector<MissingPrinter> missing;
    for (const Station& s : (*stations)->stations) {
        if (printer_for(s.id)) {
            // A station still printing earlier tickets is not asked for more: its tickets wait
            // at the service rather than pile up here behind a printer that may be dead.
            if (!lane_busy(app, s.id)) ids.push_back(s.id);
        } else if (auto mapped = cfg.stations.find(std::to_string(s.id));
                   mapped != cfg.stations.end()) {
            missing.push_back({s.id, s.name, mapped->second});
        }
    }
    note_missing_printers(app, env, missing,
                          listed ? std::string("not installed on this computer") : listed.error());
    if (ids.empty()) co_return Status{};

    const std::optional<std::string> token =
        app.alerts->with([](Alerts& a) { return a.link_token; });
    if (!token) co_return Status{};

    const std::uint64_t shop = (*stations)->shop;
    send_due_reports(app, env, *token, shop);
    if (!app.kot->with([](Kot& k) { return std::exchange(k.journal_settled, true); })) {
        co_await settle_journal(app, env, *token, shop);
    }
    if (!room_for_tickets(app, env, shop)) co_return Status{};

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
    auto answer = read_poll_answer(response->body);
    if (!answer) co_return Status(err(answer.error()));

    std::set<std::uint64_t> in_answer;
    for (std::size_t i = 0; i < answer->jobs.size(); ++i) {
        Json& job = answer->jobs[i];
        const std::optional<JobFields> fields = read_job(job);
        if (!fields) continue;
        job["shop"] = answer->shop;
        // Twice in one answer: the second is the first again, however far the first has got.
        if (!in_answer.insert(fields->id).second) continue;
        // Still in a lane (handed out again while it prints): it is neither printed nor reported
        // twice; its report follows when it is done.
        if (app.kot->with([&](Kot& k) { return k.in_flight.contains(fields->id); })) continue;
        // The same hand-out again once it was done: what was reported for it is reported again,
        // and the ticket is not printed a second time.
        if (std::optional<Status> before = handled_before(app, *fields, shop)) {
            report_again(app, env, *fields, *before, *token, shop);
            continue;
        }
        // No room left: the job stays the service's, to be handed out again.
        if (!room_for_tickets(app, env, shop)) continue;
        const std::optional<std::string> printer = printer_for(fields->station_id);
        if (printer && !answer->unreadable[i]) {
            (void)enqueue(app, env, fields->station_id,
                          LaneTicket{fields->id, std::move(job), *printer, *token, shop});
            continue;
        }
        // Nothing to print: its outcome is known at once.
        co_await handle_job(app, env, job, *fields, printer, *token, shop, answer->unreadable[i]);
    }
    // The lanes print on: the next poll waits for none of them.
    co_return Status{};
}

Task<void> kitchen_loop(App& app) {
    return kitchen_loop(app, production_kitchen_env(app));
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
