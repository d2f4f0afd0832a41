#include "kot/done_reports.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kot/journal.hpp"
#include "kot/kitchen_api.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

// Sends the waiting reports until none is left. Only one such task runs at a time (Kot's
// `reporting`), so the reports keep their order.
Task<void> send_reports(App& app, ServiceTarget service) {
    for (;;) {
        std::optional<DoneReport> next = app.kot->with([](Kot& k) -> std::optional<DoneReport> {
            if (k.reports.empty()) {
                k.reporting = false;
                return std::nullopt;
            }
            DoneReport r = std::move(k.reports.front());
            k.reports.pop_front();
            return r;
        });
        if (!next) co_return;
        try {
            auto answer = co_await desktop_api(
                app, service, "POST", "/desktop/api/prints/" + std::to_string(next->id) + "/done",
                next->token, next->body);
            (void)answer;  // the service keeps its own books; nothing is retried
        } catch (const std::exception&) {
            // A report that could not even be made is lost like one the service never answered;
            // the reports behind it still go.
        }
        if (next->journaled) (void)journal_remove(journal_path(app), next->id, next->claim);
    }
}

}  // namespace

void queue_done_report(App& app, const ServiceTarget& service, DoneReport report) {
    const bool start = app.kot->with([&](Kot& k) {
        k.reports.push_back(std::move(report));
        if (k.reporting) return false;
        k.reporting = true;
        return true;
    });
    if (start) app.runtime.spawn(send_reports(app, service));
}

bool done_reports_pending(App& app) {
    return app.kot->with([](Kot& k) { return k.reporting || !k.reports.empty(); });
}

}  // namespace kv
