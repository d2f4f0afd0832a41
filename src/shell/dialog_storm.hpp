// When a page's own dialogs (alert, confirm, prompt) come faster than anyone can read them: a
// script that calls alert() fifty times in a row, or on a short timer, holds the window until
// the cashier has pressed Enter as often. A few in a short time are shown; beyond that the page
// is in a storm, and every further dialog is answered at once as dismissed (nothing, false,
// null) without being shown, until the page has asked for none for a while. A cashier who
// confirms one deletion after another at working pace never gets there; one who does (four
// within ten seconds) gets "cancel", which loses nothing. The same rule on every system.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace kv {

class DialogStorm {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t shown_per_spell = 3;
    static constexpr std::chrono::seconds spell{10};
    // How long the page has to ask for no dialog at all before one is shown again.
    static constexpr std::chrono::seconds calm{10};

    enum class Answer { show, dismiss };

    struct Decision {
        Answer answer = Answer::show;
        bool storm_began = false;  // the first one dismissed of this storm (to be logged once)
    };

    // The page asks for a dialog at `now`.
    Decision ask(Clock::time_point now) {
        Decision d;
        const bool calmed = !last_ask_ || now - *last_ask_ >= calm;
        last_ask_ = now;
        if (calmed) storm_ = false;
        if (storm_) {
            d.answer = Answer::dismiss;
            return d;
        }
        while (!shown_.empty() && now - shown_.front() >= spell) shown_.pop_front();
        if (shown_.size() >= shown_per_spell) {
            storm_ = true;
            shown_.clear();
            d.answer = Answer::dismiss;
            d.storm_began = true;
            return d;
        }
        shown_.push_back(now);
        return d;
    }

  private:
    std::deque<Clock::time_point> shown_;
    std::optional<Clock::time_point> last_ask_;
    bool storm_ = false;
};

}  // namespace kv
