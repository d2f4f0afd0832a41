/*
 * Tests compare_versions as a comparison of semantic versions. A table of pairs, each with the
 * expected sign, is checked in both argument orders, so the comparison must also be antisymmetric.
 * A second list holds malformed strings, and each one must be rejected on either side with an
 * error containing "is not a version". No malformed string may ever count as newer.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
};

// Reduces any int to -1, 0 or 1, so the test does not depend on how large a value compare_versions
// returns; for example, 7 becomes 1.
int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(CompareVersions, OrdersAsSemanticVersions) {
    const Case cases[] = {
        {"0.8.1", "0.8.0", 1},
        {"0.8.0", "0.8.0", 0},
        {"0.7.9", "0.8.0", -1},
        {"0.10.0", "0.9.9", 1},  // numbers, not text
        {"1.0.0", "0.99.99", 1},
        {"0.8.10", "0.8.9", 1},
        {"0.8.1-beta.1", "0.8.0", 1},
        {"0.8.0-rc.1", "0.8.0", -1},  // a pre-release is below its release
        {"0.8.0-alpha", "0.8.0-alpha.1", -1},
        {"0.8.0-alpha.1", "0.8.0-alpha.beta", -1},  // numeric identifiers below words
        {"0.8.0-beta.2", "0.8.0-beta.11", -1},
        {"0.8.0-beta.11", "0.8.0-rc.1", -1},
        {"0.8.0+build.7", "0.8.0", 0},  // build metadata plays no part
        {"0.8.1+x", "0.8.0+y", 1},
        {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
    };
    for (const auto& c : cases) {
        auto r = compare_versions(c.a, c.b);
        ASSERT_TRUE(r.ok()) << c.a << " vs " << c.b << ": " << r.error();
        EXPECT_EQ(sign(*r), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign; a pair expected to be equal stays at 0, since
        // -0 is 0.
        auto back = compare_versions(c.b, c.a);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(sign(*back), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(CompareVersions, MalformedIsAnErrorNeverNewer) {
    const char* bad[] = {
        "",       "0.8",    "0.8.1.2",    "v0.8.1",   "0.8.x",   "01.8.1",
        "0.08.1", "0.8.1-", "0.8.1-a..b", "0.8.1-01", "0.8.1+",  "0.8.1+a_b",
        " 0.8.1", "0.8.1 ", "-1.0.0",     "0.8.1/..", "9.9.9/x", "18446744073709551616.0.0"};
    for (const char* text : bad) {
        auto r = compare_versions(text, "0.8.0");
        EXPECT_FALSE(r.ok()) << "\"" << text << "\" was taken for a version";
        if (!r.ok()) EXPECT_NE(r.error().find("is not a version"), std::string::npos) << r.error();
        EXPECT_FALSE(compare_versions("0.8.0", text).ok()) << text;
    }
}

}  // namespace
}  // namespace kv
