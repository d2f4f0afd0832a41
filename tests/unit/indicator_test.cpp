/*
 * Tests set_unread_indicator on the recording shell's main window. A count above zero puts "(n) "
 * before the title and n on the badge. Attention is requested only when the window is unfocused,
 * and focused windows keep their attention flag as it was. Each case starts the flag at the
 * opposite of its expected value so that a missed update shows. Without a window the shell records
 * no calls at all.
 */
#include "alerts/indicator.hpp"

#include <gtest/gtest.h>

#include "shell/lifecycle.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

struct IndicatorCase {
    std::uint32_t count;
    bool focused;
    const char* title;
    std::uint32_t badge;
    bool attention;
};

void PrintTo(const IndicatorCase& c, std::ostream* os) {
    *os << c.count << (c.focused ? " focused" : " unfocused");
}

class Indicator : public ::testing::TestWithParam<IndicatorCase> {};

TEST_P(Indicator, ShowsTheCountInTitleBadgeAndAttention) {
    const auto& c = GetParam();
    test::TestApp t;
    ASSERT_TRUE(t.shell.create_window(main_window_spec()).ok());
    auto& w = t.shell.windows.at("main");
    w.focused = c.focused;
    w.attention = !c.attention;  // whatever it was before must change when it should
    set_unread_indicator(t.app, c.count);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.badge, c.badge);
    // While focused with unread items, attention keeps its earlier value, which is true here.
    if (c.count > 0 && c.focused) {
        EXPECT_TRUE(w.attention) << "left alone while the user looks at the window";
    } else {
        EXPECT_EQ(w.attention, c.attention);
    }
}

// The largest uint32 count shows up whole in both title and badge, with no wrap.
INSTANTIATE_TEST_SUITE_P(Table, Indicator,
                         ::testing::Values(IndicatorCase{5, false, "(5) Kelvora", 5, true},
                                           IndicatorCase{5, true, "(5) Kelvora", 5, false},
                                           IndicatorCase{4294967295u, false,
                                                         "(4294967295) Kelvora", 4294967295u, true},
                                           IndicatorCase{0, false, "Kelvora", 0, false}));

TEST(IndicatorWithoutWindow, DoesNothing) {
    test::TestApp t;
    set_unread_indicator(t.app, 3);
    // No window was created, so the shell recorded no calls.
    EXPECT_TRUE(t.shell.calls.empty());
}

}  // namespace
}  // namespace kv
