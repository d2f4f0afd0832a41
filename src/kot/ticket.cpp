#include "kot/ticket.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "base/config.hpp"
#include "printing/print_cfg.hpp"
#include "printing/silent_print.hpp"
#include "printing/spool.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

std::atomic<std::uint64_t> ticket_counter{0};

std::uint64_t random64() {
    thread_local std::mt19937_64 engine([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    return engine();
}

// A job's text goes into a script: invalid UTF-8 must not stop the ticket (the JSON writer would
// throw), so it is replaced rather than refused.
std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Makes the next answer of the page wake this call. The page commands call `answered` outside
// the Kot lock; a late answer to an earlier channel is dropped by the channel itself.
std::shared_ptr<OneShot<bool>> arm(App& app) {
    auto channel = OneShot<bool>::make();
    app.kot->with([&](Kot& k) { k.answered = [channel] { channel->send(true); }; });
    return channel;
}

void disarm(App& app) {
    app.kot->with([](Kot& k) { k.answered = nullptr; });
}

// Waits until `deadline` or until `confirmed` holds, whichever is first; answers that do not
// confirm (another nonce) do not end the wait early.
template <class Confirmed>
Task<bool> wait_for_answer(App& app, std::shared_ptr<OneShot<bool>> channel,
                           Clock::time_point deadline, Confirmed confirmed) {
    for (;;) {
        if (confirmed()) co_return true;
        const auto now = Clock::now();
        if (now >= deadline) co_return false;
        auto got = co_await channel->receive(deadline - now);
        if (!got) co_return confirmed();
        channel = arm(app);
    }
}

// The window goes, page, web process and all: a page that could not lay a ticket out (its web
// process died too often to be brought back, or it hangs) must not fail every later ticket too.
Task<void> discard_ticket_window(App& app) {
    auto close = [&app] { (void)app.shell.close_window(ticket_label); };
    co_await on_ui(app, std::move(close));
}

// The first characters of a page's text, with its line breaks as spaces.
std::string page_reason(const std::string& text) {
    std::string out;
    std::size_t chars = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80 && chars++ == page_reason_max_chars) break;
        out.push_back(c < 0x20 ? ' ' : char(c));
    }
    return out;
}

// A call's turn of the ticket lock. The window is one, so its layout and picture take turns;
// the spooler's part (sending the job and following it, up to minutes on a printer that does not
// take it) needs neither and goes on without the turn, so that one station's dead printer keeps
// no other station's ticket waiting for longer than one layout. Given back once, from whichever
// thread comes first: the call, or the spooler's word that the page's job exists.
class TicketTurn {
  public:
    explicit TicketTurn(AsyncLock::Guard guard) { guard_.emplace(std::move(guard)); }

    void give_back() {
        std::optional<AsyncLock::Guard> turn;
        {
            std::lock_guard lock(mutex_);
            if (!guard_) return;
            turn.emplace(std::move(*guard_));
            guard_.reset();
        }
        // The next call's wait ends here, outside our own lock.
    }

  private:
    std::mutex mutex_;
    std::optional<AsyncLock::Guard> guard_;
};

// Gives the turn back when the call ends however it ends (a task destroyed at the end of the
// process included), while the spooler may still hold the same turn for its word.
struct TurnEnd {
    std::shared_ptr<TicketTurn> turn;
    ~TurnEnd() { turn->give_back(); }
};

Task<Status> print_locked(App& app, Json job, std::string printer, TicketPhases* phases,
                          SpoolJobStarted started, std::shared_ptr<TicketTurn> turn) {
    auto ensure = [&app]() -> Status {
        if (app.shell.window_info(ticket_label).exists) return {};
        return app.shell.create_window(ticket_window_spec());
    };
    Status window = co_await on_ui(app, std::move(ensure));
    if (!window) co_return window;

    const auto begun = Clock::now();
    const std::string nonce = make_nonce();
    const std::string script = layout_script(job, nonce);
    auto is_ready = [&app, &nonce] {
        return app.kot->with([&](Kot& k) { return k.ready_nonce == nonce; });
    };
    bool ready = false;
    // The page may still be loading: the layout is run again on every attempt.
    for (int attempt = 0; attempt < layout_attempts && !ready; ++attempt) {
        auto channel = arm(app);
        auto run = [&app, script] { (void)app.shell.run_script(ticket_label, script); };
        co_await on_ui(app, std::move(run));
        if (phases) ++phases->layout_runs;
        ready =
            co_await wait_for_answer(app, channel, Clock::now() + layout_attempt_time, is_ready);
    }
    disarm(app);
    if (phases) phases->layout = Clock::now() - begun;
    if (!ready) {
        co_await discard_ticket_window(app);
        co_return err("ticket page did not load");
    }

    const PrintCfg cfg = load_print_cfg(app);
    if (!cfg.raw.contains(printer)) {
        const auto printing = Clock::now();
        Status queue = co_await queue_ready(app, printer);
        if (!queue) co_return queue;
        // The page's job exists once the print has been made from the window: the next ticket
        // may take the window then, while this one is still followed at the spooler.
        SpoolJobStarted made = [started = std::move(started),
                                weak = std::weak_ptr<TicketTurn>(turn)](const SpoolJob& spool_job) {
            if (started) started(spool_job);
            if (auto t = weak.lock()) t->give_back();
        };
        Status printed = co_await print_and_wait(app, ticket_label, printer, ticket_print_time,
                                                 std::move(made), ticket_start_time);
        if (phases) phases->print = Clock::now() - printing;
        co_return printed;
    }

    const auto picturing = Clock::now();
    app.kot->with([](Kot& k) {
        k.raster.reset();
        k.raster_refused.reset();
    });
    auto channel = arm(app);
    auto run = [&app, script = picture_script(dot_width(job), nonce)] {
        return app.shell.run_script(ticket_label, script);
    };
    Status ran = co_await on_ui(app, std::move(run));
    if (!ran) {
        disarm(app);
        co_return ran;
    }
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> refused;
    auto take = [&app, &nonce, &bytes, &refused] {
        return app.kot->with([&](Kot& k) {
            if (k.raster_refused && k.raster_refused->first == nonce) {
                refused = std::move(k.raster_refused->second);
                k.raster_refused.reset();
                return true;
            }
            if (!k.raster || k.raster->first != nonce) return false;
            bytes = std::move(k.raster->second);
            k.raster.reset();
            return true;
        });
    };
    const bool answered = co_await wait_for_answer(app, channel, Clock::now() + picture_time, take);
    disarm(app);
    if (phases) phases->picture = Clock::now() - picturing;
    if (refused) co_return err("could not make the ticket picture (" + *refused + ")");
    if (!answered) co_return err("could not make the ticket picture");
    // The picture is in hand: the window is free for the next ticket.
    turn->give_back();

    const auto spooling = Clock::now();
    Status spooled = co_await spool_raw_printed(app, std::move(printer), std::move(bytes),
                                                ticket_follow_limits, std::move(started));
    if (phases) phases->print = Clock::now() - spooling;
    co_return spooled;
}

}  // namespace

WindowSpec ticket_window_spec() {
    WindowSpec w;
    w.label = ticket_label;
    w.title = "Kelvora KOT";
    w.url = std::string(config::local_origin) + "/ticket.html";
    w.width = 340;
    w.height = 640;
    w.visible = false;
    w.restore_state = false;
    w.offscreen = true;
    return w;
}

std::string make_nonce() {
    const std::uint64_t n = ticket_counter.fetch_add(1);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(random64()));
    return "kot-" + std::to_string(n) + "-" + hex;
}

int dot_width(const Json& job) {
    if (job.is_object()) {
        auto it = job.find("paper");
        if (it != job.end() && (it->is_number_integer() || it->is_number_unsigned()) &&
            it->get<std::int64_t>() == 58) {
            return 384;
        }
    }
    return 576;
}

std::string layout_script(const Json& job, const std::string& nonce) {
    return "(function(){var job=" + compact(job) + ";var nonce=" + compact(Json(nonce)) +
           ";if(typeof window.kvTicket==='function'&&window.bridge&&window.kvTicket(job)===true)"
           "{Promise.resolve(window.bridge.invoke('ticket_ready',{nonce:nonce}))"
           ".catch(function(){});}})();";
}

std::string picture_script(int dots, const std::string& nonce) {
    return "(function(){var nonce=" + compact(Json(nonce)) +
           ";if(typeof window.kvRaster!=='function'||!window.bridge)return;"
           "Promise.resolve(window.kvRaster(" +
           std::to_string(dots) +
           ")).then(function(b){return "
           "window.bridge.invoke('ticket_raster',{nonce:nonce,data:b});},"
           "function(e){var why=String(e&&e.message||e||'');return "
           "window.bridge.invoke('ticket_raster',{nonce:nonce,data:[],error:why});})"
           ".catch(function(){});})();";
}

Task<Status> print_ticket(App& app, Json job, std::string printer) {
    return print_ticket(app, std::move(job), std::move(printer), nullptr);
}

Task<Status> print_ticket(App& app, Json job, std::string printer, TicketPhases* phases,
                          SpoolJobStarted started) {
    AsyncLock::Guard guard = co_await app.ticket_lock.lock();
    auto turn = std::make_shared<TicketTurn>(std::move(guard));
    TurnEnd end{turn};
    Status result = co_await print_locked(app, std::move(job), std::move(printer), phases,
                                          std::move(started), turn);
    co_return result;
}

void ticket_ready(App& app, const std::string& window, const std::string& nonce) {
    if (window != ticket_label || nonce.size() > nonce_max_bytes) return;
    auto wake = app.kot->with([&](Kot& k) {
        k.ready_nonce = nonce;
        return k.answered;
    });
    if (wake) wake();
}

void ticket_raster(App& app, const std::string& window, const std::string& nonce, const Json& data,
                   const std::optional<std::string>& refused) {
    if (window != ticket_label || nonce.size() > nonce_max_bytes) return;
    if (refused && data.is_array() && data.empty()) {
        auto wake = app.kot->with([&](Kot& k) {
            k.raster_refused.emplace(nonce, page_reason(*refused));
            return k.answered;
        });
        if (wake) wake();
        return;
    }
    if (!data.is_array() || data.empty() || data.size() > raster_max_bytes) return;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(data.size());
    for (const auto& b : data) {
        if (!b.is_number_integer() && !b.is_number_unsigned()) return;
        const auto v = b.get<std::int64_t>();
        if (v < 0 || v > 255) return;
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    auto wake = app.kot->with([&](Kot& k) {
        k.raster.emplace(nonce, std::move(bytes));
        return k.answered;
    });
    if (wake) wake();
}

}  // namespace kv
