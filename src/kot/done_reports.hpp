// Done reports go out one after another, in the order their jobs finished, each within the
// service client's deadline, on a task of their own: a done endpoint that hangs never holds the
// next ticket back.
#pragma once

#include "base/runtime.hpp"
#include "session/service_client.hpp"
#include "shell/state.hpp"

namespace kv {

struct App;

// Queues `report` behind those already waiting and makes sure a task is sending them. After it
// went (whatever the answer), a journaled job leaves the ticket journal.
void queue_done_report(App& app, const ServiceTarget& service, DoneReport report);

// Whether a report is waiting or on its way.
bool done_reports_pending(App& app);

}  // namespace kv
