// The spooler calls as tasks: each runs on the runtime's blocking pool, so neither the UI thread
// nor a runtime worker ever waits on the print service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/printers.hpp"

namespace kv {

struct App;

Task<std::vector<std::string>> list_installed_printers(App& app);

// Sends `bytes` unchanged to `printer` as one raw job; done when the spooler has taken them all.
Task<Status> spool_raw(App& app, std::string printer, std::vector<std::uint8_t> bytes);

// The same, done only when the spooler reports the job printed (see Printers::spool_raw_printed).
Task<Status> spool_raw_printed(App& app, std::string printer, std::vector<std::uint8_t> bytes,
                               FollowLimits limits, SpoolJobStarted started = {});

// What became of a job sent earlier (Printers::job_printed), asked on the blocking pool.
Task<Status> job_printed(App& app, SpoolJob job, FollowLimits limits);

// The installed printers, or why the spooler could not be asked (Printers::installed_printers).
Task<Result<std::vector<std::string>>> installed_printers(App& app);

// Whether the queue prints jobs now (Printers::queue_ready), asked on the blocking pool.
Task<Status> queue_ready(App& app, std::string printer);

}  // namespace kv
