// Done reports go out one after another on a task of their own, each within the service client's
// deadline: a done endpoint that hangs never holds the next ticket back. A report stays until the
// service has taken it (an answer in 200 to 299, or one saying the hand-out is not this PC's to
// report any more: 400, 404, 409, 410, 422); one it did not take (no answer, 401, 429, 5xx...)
// is sent again at a later check, waiting longer each time it is refused. There is one report
// per hand-out (job id and claim): a repeat while one waits only brings it up to date, and
// reports that were never tried go before those sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "kot/kitchen_env.hpp"
#include "shell/state.hpp"

namespace kv {

struct App;

// The first wait before a refused report goes again; it doubles with each refusal up to the cap.
inline constexpr std::chrono::seconds report_retry_first{5};
inline constexpr std::chrono::seconds report_retry_max{120};
// How many handled jobs (hand-outs) are remembered once their reports are taken, so that a
// repeated hand-out is never printed twice. Those not yet taken are remembered however many.
inline constexpr std::size_t handled_jobs_kept = 256;

// Whether an answer of `status` to a done report means the service has taken it.
bool report_taken(int status);

// Queues `report` (or updates the one of the same hand-out that waits) and makes sure a task is
// sending what is due. Reports go out with the link of the last `send_due_reports`.
void queue_done_report(App& app, const KitchenEnv& env, DoneReport report);

// From now on the reports of `shop` go with `token` (the link of this check); sends those due.
// Reports of another shop wait, untouched, for a link to their own shop.
void send_due_reports(App& app, const KitchenEnv& env, const std::string& token,
                      std::uint64_t shop);

// Whether a task is sending reports now (those waiting for a later check do not count).
bool done_reports_pending(App& app);

// Drops the oldest handled jobs whose reports the service has taken, beyond handled_jobs_kept.
void trim_handled(Kot& k);

}  // namespace kv
