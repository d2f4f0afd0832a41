#include "printing/silent_print.hpp"

#include <memory>

#include "shell/app.hpp"

namespace kv {

namespace {

// Sends the outcome into the channel; if it is destroyed unrun, the print can never report and
// the waiter hears "cancelled" at once instead of sitting out the whole limit.
class Reporter {
  public:
    explicit Reporter(std::shared_ptr<OneShot<Status>> channel) : channel_(std::move(channel)) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() {
        if (!sent_) channel_->send(err("cancelled"));
    }
    void send(Status outcome) {
        if (sent_) return;
        sent_ = true;
        channel_->send(std::move(outcome));
    }

  private:
    std::shared_ptr<OneShot<Status>> channel_;
    bool sent_ = false;
};

}  // namespace

Task<Status> print_and_wait(App& app, std::string label, std::string printer, Clock::duration limit,
                            SpoolJobStarted job_started,
                            std::optional<Clock::duration> start_within) {
    auto channel = OneShot<Status>::make();
    auto reporter = std::make_shared<Reporter>(channel);
    SilentPrintOptions options;
    options.start_by = Clock::now() + start_within.value_or(limit / 3);
    options.job_started = std::move(job_started);
    app.shell.silent_print(
        label, std::move(printer),
        [reporter](PrintOutcome outcome) { reporter->send(std::move(outcome)); },
        std::move(options));
    reporter.reset();
    auto outcome = co_await channel->receive(limit);
    if (!outcome) co_return err("no answer from the printer");
    co_return std::move(*outcome);
}

}  // namespace kv
