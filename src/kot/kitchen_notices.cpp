#include "kot/kitchen_notices.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "kot/kitchen_loop.hpp"
#include "printing/log.hpp"
#include "shell/app.hpp"

namespace kv {

// Shows `text` as a notification unless one was shown in the last 120 s; false when it was not.
bool notify_under_rule(App& app, const KitchenEnv& env,
                       const std::function<std::string(bool english)>& text) {
    const auto now = env.now();
    const bool tell = app.kot->with([&](Kot& k) {
        if (k.notice_at && now - *k.notice_at <= kitchen_notice_gap) return false;
        k.notice_at = now;
        return true;
    });
    if (!tell) return false;
    const bool english = app.alerts->with([](Alerts& a) { return a.english; });
    notify(app, std::string(config::product_name), text(english));
    return true;
}

// The journal could not be written for a ticket that printed all the same (the kitchen must go
// on): print.log hears it once per cause, the cook once (under the 120 s rule) until the journal
// is written again.
void journal_failed(App& app, const KitchenEnv& env, const std::string& why) {
    bool told = false;
    const bool log = app.kot->with([&](Kot& k) {
        told = k.journal_trouble_told;
        return std::exchange(k.journal_trouble, why) != why;
    });
    if (log) {
        append_log(app, print_log,
                   "KOT safety record cannot be written (" + why +
                       "): tickets print without it, and one may print twice after a crash");
    }
    if (told) return;
    if (notify_under_rule(app, env,
                          [&](bool english) { return journal_trouble_text(english, why); })) {
        app.kot->with([](Kot& k) { k.journal_trouble_told = true; });
    }
}

void journal_written(App& app) {
    const bool was_broken = app.kot->with([](Kot& k) {
        k.journal_trouble_told = false;
        return !std::exchange(k.journal_trouble, std::string()).empty();
    });
    if (was_broken) append_log(app, print_log, "KOT safety record is written again");
}

// Whether there is room for another ticket: not while `env.unreported_max` handled tickets of
// this shop wait for the service to take their reports. Forgetting one of them could print it
// twice, so the kitchen stops taking tickets instead, tells print.log and the cook, and goes on
// once reports are taken again.
bool room_for_tickets(App& app, const KitchenEnv& env, std::uint64_t shop) {
    std::size_t waiting = 0;
    bool changed = false;
    bool untold = false;
    const bool room = app.kot->with([&](Kot& k) {
        waiting = std::size_t(std::count_if(k.handled.begin(), k.handled.end(), [&](auto& h) {
            return !h.reported && h.shop == shop;
        }));
        const bool full = waiting >= env.unreported_max;
        changed = full != k.paused;
        k.paused = full;
        if (!full) k.paused_told = false;
        untold = full && !k.paused_told;
        return !full;
    });
    if (changed) {
        append_log(app, print_log,
                   room ? std::string("KOT tickets are taken again: the service took their reports")
                        : "KOT takes no more tickets: " + std::to_string(waiting) +
                              " printed tickets wait for the service to take their reports");
    }
    if (untold &&
        notify_under_rule(app, env, [&](bool english) { return paused_text(english, waiting); })) {
        app.kot->with([](Kot& k) { k.paused_told = true; });
    }
    return room;
}

std::string journal_trouble_text(bool english, const std::string& why) {
    if (english) {
        return "Kitchen tickets are printing without their safety record (" + why +
               "). If the app stops now, a ticket may print twice.";
    }
    return "কিচেন টিকিট নিরাপত্তা রেকর্ড ছাড়াই প্রিন্ট হচ্ছে (" + why +
           ")। অ্যাপ এখন বন্ধ হলে একটি টিকিট দুবার প্রিন্ট হতে পারে।";
}

std::string paused_text(bool english, std::size_t count) {
    if (english) {
        return "Kitchen tickets are on hold: " + std::to_string(count) +
               " printed tickets are not yet reported to Kelvora. Check the internet connection; "
               "printing goes on once they are reported.";
    }
    return "কিচেন টিকিট আপাতত বন্ধ: প্রিন্ট হওয়া " + std::to_string(count) +
           "টি টিকিটের খবর এখনো Kelvora-তে পৌঁছায়নি। ইন্টারনেট সংযোগ দেখুন; খবর পৌঁছালে আবার প্রিন্ট "
           "শুরু হবে।";
}

}  // namespace kv
