// The stand-in's demo mode: when its orders come (on a clock the test moves), what an order
// brings (the pulse's news, a kitchen ticket, a bill now and then), and the bill the admin page
// prints by itself.
#include <gtest/gtest.h>

#include "standin/standin.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::DemoSchedule;
using Time = DemoSchedule::Time;

TEST(DemoSchedule, OrdersStartSoonAfterTheFirstPulseThenComeEveryInterval) {
    DemoSchedule schedule(30s, 2s, 3);
    const Time t0{};
    // Nothing happens before a desktop asked for its pulse, however long the service runs.
    EXPECT_FALSE(schedule.tick(std::nullopt, t0 + 1h).order);

    const Time linked = t0 + 10s;
    struct Step {
        std::chrono::milliseconds at;  // after the first pulse
        bool order;
        bool bill;
    };
    const Step steps[] = {
        {0ms, false, false},     {1999ms, false, false},  {2000ms, true, true},
        {2100ms, false, false},  {31900ms, false, false}, {32000ms, true, false},
        {62000ms, true, false},  {92000ms, true, true},   {92100ms, false, false},
        {122000ms, true, false},
    };
    for (const Step& s : steps) {
        const auto due = schedule.tick(linked, linked + s.at);
        EXPECT_EQ(due.order, s.order) << "at " << s.at.count() << " ms";
        EXPECT_EQ(due.bill, s.bill) << "at " << s.at.count() << " ms";
    }
}

TEST(DemoSchedule, ALongPauseBringsOneOrderNotAFlood) {
    DemoSchedule schedule(30s, 2s, 3);
    const Time linked{};
    EXPECT_TRUE(schedule.tick(linked, linked + 2s).order);
    // The machine slept for an hour: one order now, the next a whole interval later.
    const Time woke = linked + 1h;
    EXPECT_TRUE(schedule.tick(linked, woke).order);
    EXPECT_FALSE(schedule.tick(linked, woke + 100ms).order);
    EXPECT_FALSE(schedule.tick(linked, woke + 29s).order);
    EXPECT_TRUE(schedule.tick(linked, woke + 30s).order);
}

TEST(DemoOrder, BringsNewsATicketForTheGrillAndSometimesABill) {
    for (const std::string lang : {"en", "bn"}) {
        standin::Shop shop = standin::demo_shop();
        const auto first = standin::add_demo_order(shop, lang, "12:05", true);
        const auto second = standin::add_demo_order(shop, lang, "12:06", false);
        ASSERT_EQ(shop.orders.size(), 2u);
        ASSERT_EQ(shop.jobs.size(), 2u);
        EXPECT_NE(first["id"], second["id"]);
        EXPECT_EQ(first["no"], 101);
        EXPECT_EQ(second["no"], 102);
        // The pulse announces it in both languages; the desktop picks its own.
        EXPECT_EQ(first["en"].get<std::string>().rfind("New order #101", 0), 0u) << first["en"];
        EXPECT_EQ(first["bn"].get<std::string>().rfind("নতুন অর্ডার #101", 0), 0u) << first["bn"];

        const auto& ticket = shop.jobs[0];
        EXPECT_EQ(ticket["type"], "kot");
        EXPECT_EQ(ticket["station_id"], 1);
        EXPECT_EQ(ticket["no"], 101);
        EXPECT_EQ(ticket["time"], "12:05");
        ASSERT_EQ(ticket["lines"].size(), first["lines"].size());
        for (std::size_t i = 0; i < ticket["lines"].size(); ++i) {
            EXPECT_EQ(ticket["lines"][i]["name"], first["lines"][i]["name"]);
            EXPECT_EQ(ticket["lines"][i]["qty"], first["lines"][i]["qty"]);
        }
        // Dishes are written in the shop's own language.
        const std::string dish = ticket["lines"][0]["name"];
        EXPECT_EQ(dish == "Chicken biryani", lang == "en") << dish;
        EXPECT_EQ(dish == "চিকেন বিরিয়ানি", lang == "bn") << dish;

        ASSERT_EQ(shop.bills_to_print.size(), 1u);
        EXPECT_EQ(shop.bills_to_print[0], first["id"].get<std::uint64_t>());
    }
}

TEST(DemoOrder, TheBillAddsUpTheOrder) {
    standin::Shop shop = standin::demo_shop();
    standin::add_demo_order(shop, "en", "12:00", false);
    const auto order = standin::add_demo_order(shop, "bn", "12:01", false);
    const auto bill = standin::demo_bill(order, "bn");
    ASSERT_TRUE(bill);
    EXPECT_EQ((*bill)["title"], "বিল #102");
    ASSERT_EQ((*bill)["rows"].size(), order["lines"].size());
    std::int64_t sum = 0;
    for (const auto& line : order["lines"]) {
        sum += line["qty"].get<std::int64_t>() * line["price"].get<std::int64_t>();
    }
    EXPECT_EQ(order["total"], sum);
    EXPECT_EQ((*bill)["total"][1], "৳ " + std::to_string(sum));
    // An order the demo did not make has no demo bill.
    EXPECT_FALSE(standin::demo_bill(standin::Json{{"id", 1}, {"en", "x"}}, "en"));
}

}  // namespace
}  // namespace kv
