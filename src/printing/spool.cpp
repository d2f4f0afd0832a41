#include "printing/spool.hpp"

#include "platform/printers.hpp"
#include "shell/app.hpp"

namespace kv {

Task<std::vector<std::string>> list_installed_printers(App& app) {
    Printers* printers = &app.shell.printers();
    auto list = [printers] { return printers->list_installed_printers(); };
    co_return co_await run_blocking(app.runtime, std::move(list));
}

Task<Status> spool_raw(App& app, std::string printer, std::vector<std::uint8_t> bytes) {
    Printers* printers = &app.shell.printers();
    // Named, not a temporary inside the co_await (see run_on).
    auto job = [printers, printer = std::move(printer), bytes = std::move(bytes)] {
        return printers->spool_raw(printer, bytes);
    };
    Status result = co_await run_blocking(app.runtime, std::move(job));
    co_return result;
}

Task<Status> spool_raw_printed(App& app, std::string printer, std::vector<std::uint8_t> bytes,
                               FollowLimits limits, SpoolJobStarted started) {
    Printers* printers = &app.shell.printers();
    auto job = [printers, printer = std::move(printer), bytes = std::move(bytes), limits,
                started = std::move(started)] {
        return printers->spool_raw_printed(printer, bytes, limits, started);
    };
    // Followed for up to minutes on a printer that takes nothing: on a thread of its own, so that
    // a few dead printers cannot take the blocking pool every other station's work needs.
    Status result = co_await run_transfer(app.runtime, std::move(job));
    co_return result;
}

Task<Status> job_printed(App& app, SpoolJob job, FollowLimits limits) {
    Printers* printers = &app.shell.printers();
    auto ask = [printers, job = std::move(job), limits] {
        return printers->job_printed(job, limits);
    };
    // As long as a ticket's following: a thread of its own, as above.
    Status result = co_await run_transfer(app.runtime, std::move(ask));
    co_return result;
}

Task<Result<std::vector<std::string>>> installed_printers(App& app) {
    Printers* printers = &app.shell.printers();
    auto list = [printers] { return printers->installed_printers(); };
    Result<std::vector<std::string>> result = co_await run_blocking(app.runtime, std::move(list));
    co_return result;
}

Task<Status> queue_ready(App& app, std::string printer) {
    Printers* printers = &app.shell.printers();
    auto ask = [printers, printer = std::move(printer)] { return printers->queue_ready(printer); };
    Status result = co_await run_blocking(app.runtime, std::move(ask));
    co_return result;
}

}  // namespace kv
