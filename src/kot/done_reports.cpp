#include "kot/done_reports.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kot/journal.hpp"
#include "kot/kitchen_api.hpp"
#include "printing/log.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

Clock::duration retry_after(unsigned attempts) {
    Clock::duration wait = report_retry_first;
    for (unsigned i = 1; i < attempts && wait < report_retry_max; ++i) wait *= 2;
    return std::min<Clock::duration>(wait, report_retry_max);
}

bool same_hand_out(const DoneReport& r, std::uint64_t id, const std::string& claim) {
    return r.id == id && r.claim == claim;
}

// The next report to send: the oldest never tried, else the oldest whose wait is over; only
// reports of the shop whose link is current. Marked as on its way.
std::optional<DoneReport> take_next(Kot& k, Clock::time_point now) {
    DoneReport* pick = nullptr;
    for (DoneReport& r : k.reports) {
        if (r.sending || r.shop != k.report_shop || k.report_token.empty()) continue;
        if (r.attempts == 0) {
            pick = &r;
            break;
        }
        if (!pick && (!r.due || *r.due <= now)) pick = &r;
    }
    if (!pick) return std::nullopt;
    pick->sending = true;
    DoneReport out = *pick;
    out.token = k.report_token;
    return out;
}

// Sends the reports that are due until none is left. Only one such task runs at a time (Kot's
// `reporting`), so the reports keep their order.
Task<void> send_reports(App& app, KitchenEnv env) {
    for (;;) {
        const Clock::time_point now = env.now();
        std::optional<DoneReport> next = app.kot->with([&](Kot& k) {
            auto r = take_next(k, now);
            if (!r) k.reporting = false;
            return r;
        });
        if (!next) co_return;
        int status = 0;
        std::string trouble;
        try {
            auto answer =
                co_await desktop_api(app, env.service, "POST",
                                     "/desktop/api/prints/" + std::to_string(next->id) + "/done",
                                     next->token, next->body);
            if (answer) {
                status = answer->status;
                trouble = "status " + std::to_string(status);
            } else {
                trouble = answer.error();
            }
        } catch (const std::exception& e) {
            trouble = e.what();
        }
        const bool taken = report_taken(status);
        const Clock::time_point after = env.now();
        // The journal first: should the app stop right here, the entry is reported once more
        // after the restart, which the service answers as already settled.
        if (taken) {
            (void)journal_remove(journal_path(app), next->id, next->claim,
                                 status >= 200 && status <= 299, next->shop);
        }
        const bool log_trouble = app.kot->with([&](Kot& k) {
            auto it = std::find_if(k.reports.begin(), k.reports.end(), [&](const DoneReport& r) {
                return same_hand_out(r, next->id, next->claim);
            });
            if (it != k.reports.end()) {
                if (taken) {
                    k.reports.erase(it);
                } else {
                    it->sending = false;
                    it->attempts += 1;
                    it->due = after + retry_after(it->attempts);
                }
            }
            if (taken) {
                for (HandledJob& h : k.handled) {
                    if (h.id == next->id && h.claim == next->claim) h.reported = true;
                }
                trim_handled(k);
                k.report_trouble.clear();
                return false;
            }
            return std::exchange(k.report_trouble, trouble) != trouble;
        });
        if (log_trouble) {
            append_log(
                app, print_log,
                "KOT report not taken (" + trouble + "); the ticket is kept and reported again");
        }
    }
}

void start_sending(App& app, const KitchenEnv& env) {
    const bool start = app.kot->with([&](Kot& k) {
        if (k.reporting) return false;
        k.reporting = true;
        return true;
    });
    if (start) app.runtime.spawn(send_reports(app, env));
}

}  // namespace

bool report_taken(int status) {
    if (status >= 200 && status <= 299) return true;
    // The service knows the hand-out and will never take this report: the job is gone, settled
    // under another claim, or the report itself is not one it reads.
    return status == 400 || status == 404 || status == 409 || status == 410 || status == 422;
}

void queue_done_report(App& app, const KitchenEnv& env, DoneReport report) {
    app.kot->with([&](Kot& k) {
        // One report waits per job: a later hand-out's report takes the place (and the wait) of
        // an earlier one's, which the service has given up by handing the job out anew. One that
        // is on its way already is left to its answer.
        auto it = std::find_if(k.reports.begin(), k.reports.end(), [&](const DoneReport& r) {
            return r.id == report.id && r.shop == report.shop && !r.sending;
        });
        const bool sending = std::any_of(k.reports.begin(), k.reports.end(), [&](auto& r) {
            return r.sending && same_hand_out(r, report.id, report.claim);
        });
        if (sending) return;
        if (it == k.reports.end()) {
            k.reports.push_back(std::move(report));
            return;
        }
        if (it->claim != report.claim) {
            for (HandledJob& h : k.handled) {
                if (h.id == it->id && h.claim == it->claim && h.shop == it->shop) h.reported = true;
            }
            trim_handled(k);
        }
        it->claim = std::move(report.claim);
        it->body = std::move(report.body);
        it->token = std::move(report.token);
    });
    start_sending(app, env);
}

void send_due_reports(App& app, const KitchenEnv& env, const std::string& token,
                      std::uint64_t shop) {
    app.kot->with([&](Kot& k) {
        k.report_token = token;
        k.report_shop = shop;
    });
    start_sending(app, env);
}

bool done_reports_pending(App& app) {
    return app.kot->with([](Kot& k) { return k.reporting; });
}

void trim_handled(Kot& k) {
    std::size_t taken = std::count_if(k.handled.begin(), k.handled.end(),
                                      [](const HandledJob& h) { return h.reported; });
    for (auto it = k.handled.begin(); it != k.handled.end() && taken > handled_jobs_kept;) {
        if (it->reported) {
            it = k.handled.erase(it);
            --taken;
        } else {
            ++it;
        }
    }
}

}  // namespace kv
