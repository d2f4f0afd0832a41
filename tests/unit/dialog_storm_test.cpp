// The rule for a page's own dialogs: a few in a short time are shown; beyond that they are
// answered as dismissed, unseen, until the page has asked for none for a while.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/dialog_storm.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = DialogStorm::Clock;
using std::chrono::milliseconds;

TEST(DialogStorm, AFewAreShownAStormIsAnsweredUnseen) {
    struct Case {
        std::string name;
        std::vector<milliseconds> asks;  // when the page asks, from the start
        std::string shown;  // per ask: "s" shown, "d" dismissed, "D" the first of a storm
    };
    std::vector<milliseconds> loop;  // alert() fifty times, each answered at once by a cashier
    for (int i = 0; i < 50; ++i) loop.push_back(milliseconds(300 * i));
    std::vector<milliseconds> timer;  // alert() every two seconds for a minute
    for (int i = 0; i < 30; ++i) timer.push_back(milliseconds(2000 * i));
    std::vector<milliseconds> working;  // a confirm every four seconds: a cashier at work
    for (int i = 0; i < 20; ++i) working.push_back(milliseconds(4000 * i));
    const std::vector<Case> cases = {
        {"fifty in a loop", loop, "sssD" + std::string(46, 'd')},
        {"every two seconds", timer, "sssD" + std::string(26, 'd')},
        {"a cashier's pace", working, std::string(20, 's')},
        // Three quickly, then calm (ten seconds without asking): shown again.
        {"a burst, calm, a burst",
         {0ms, 100ms, 200ms, 300ms, 400ms, 10400ms, 10500ms, 10600ms, 10700ms},
         "sssDdsssD"},
        // A storm lasts while the page keeps asking, however long.
        {"asking every nine seconds in a storm",
         {0ms, 1ms, 2ms, 3ms, 9003ms, 18003ms, 27003ms, 37003ms},
         "sssDddds"},
    };
    for (const auto& c : cases) {
        DialogStorm storm;
        const auto t0 = Clock::time_point{} + 1000s;
        std::string got;
        for (auto at : c.asks) {
            const auto d = storm.ask(t0 + at);
            got += d.answer == DialogStorm::Answer::show ? 's' : (d.storm_began ? 'D' : 'd');
        }
        EXPECT_EQ(got, c.shown) << c.name;
    }
}

}  // namespace
}  // namespace kv
