// A one-shot action shared by whoever may finish an operation first. The first party to finish
// takes the action out and runs it; anyone after that finds the slot empty and does nothing, so
// the action runs at most once and a late outcome is simply dropped. When every holder has let
// go, an action that never ran is destroyed unrun: whoever waits on it learns from its
// destructor that no outcome will come.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

template <class T>
class CompletionSlot {
  public:
    using Action = std::function<void(T)>;

    static std::shared_ptr<CompletionSlot> make(Action action) {
        return std::shared_ptr<CompletionSlot>(new CompletionSlot(std::move(action)));
    }

    CompletionSlot(const CompletionSlot&) = delete;
    CompletionSlot& operator=(const CompletionSlot&) = delete;

    // Runs the action with `outcome` if it is still there; false when another party was first.
    // Any thread. The action runs outside the lock, so it may itself touch this slot.
    bool complete(T outcome) {
        std::optional<Action> taken;
        {
            std::lock_guard lock(mutex_);
            if (!action_) return false;
            taken.emplace(std::move(*action_));
            action_.reset();
        }
        if (*taken) (*taken)(std::move(outcome));
        return true;
    }

    // Whether nobody has finished yet.
    bool pending() const {
        std::lock_guard lock(mutex_);
        return action_.has_value();
    }

  private:
    explicit CompletionSlot(Action action) : action_(std::move(action)) {}

    mutable std::mutex mutex_;
    std::optional<Action> action_;
};

}  // namespace kv
