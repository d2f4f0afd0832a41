// Demo mode: the demo shop takes orders by itself, so that a newcomer sees notifications, the
// unread count, kitchen tickets and bills without a real shop behind the service.
#include <ctime>

#include "standin/standin.hpp"

namespace kv::standin {

namespace {

// The first order comes this long after the desktop's first pulse: late enough for that pulse to
// have told the desktop where "now" is, soon enough for a newcomer to still be looking.
constexpr std::chrono::milliseconds demo_first{2000};
constexpr int demo_bill_every = 3;
constexpr std::uint64_t demo_first_number = 101;

struct Dish {
    const char* en;
    const char* bn;
    int price;  // taka
};

constexpr Dish menu[] = {
    {"Chicken biryani", "চিকেন বিরিয়ানি", 320},
    {"Beef kala bhuna", "গরুর কালা ভুনা", 280},
    {"Plain naan", "নান রুটি", 40},
    {"Morog polao", "মোরগ পোলাও", 300},
    {"Borhani", "বোরহানি", 80},
    {"Firni", "ফিরনি", 90},
    {"Mutton rezala", "খাসির রেজালা", 380},
    {"Dal makhani", "ডাল মাখানি", 180},
    {"Fish fry", "মাছ ভাজা", 250},
};
constexpr std::size_t menu_size = sizeof menu / sizeof menu[0];

struct Words {
    const char* customers[4];
    const char* note;
    const char* option;
    const char* bill;
    const char* total;
    const char* print;
};

constexpr Words english{
    {"Rahim", "Nadia", "Karim", "Sadia"}, "less chilli", "Large", "Bill", "Total", "Print"};
constexpr Words bengali{
    {"রহিম", "নাদিয়া", "করিম", "সাদিয়া"}, "ঝাল কম", "বড়", "বিল", "মোট", "প্রিন্ট"};

const Words& words(const std::string& lang) {
    return lang == "bn" ? bengali : english;
}

std::string taka(std::int64_t amount) {
    return "৳ " + std::to_string(amount);
}

std::uint64_t as_count(const Json& j) {
    return j.is_number_unsigned() || j.is_number_integer() ? j.get<std::uint64_t>() : 0;
}

std::string local_hhmm() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

}  // namespace

DemoSchedule::DemoSchedule(std::chrono::milliseconds every, std::chrono::milliseconds first,
                           int bill_every)
    : every_(every), first_(first), bill_every_(bill_every < 1 ? 1 : bill_every) {}

DemoSchedule::Due DemoSchedule::tick(std::optional<Time> started, Time now) {
    if (!started) return {};
    if (!next_) next_ = *started + first_;
    if (now < *next_) return {};
    *next_ += every_;
    // After a long pause (a suspended machine), start counting again from now rather than
    // making up for every missed order at once.
    if (*next_ <= now) next_ = now + every_;
    const bool bill = count_ % std::uint64_t(bill_every_) == 0;
    ++count_;
    return {true, bill};
}

Json add_demo_order(Shop& shop, const std::string& lang, const std::string& local_time,
                    bool print_bill) {
    const std::uint64_t n = shop.demo_orders++;
    const std::uint64_t number = demo_first_number + n;
    const Words& w = words(lang);
    const bool bn = lang == "bn";

    Json order_lines = Json::array();
    Json ticket_lines = Json::array();
    std::int64_t total = 0;
    const std::size_t count = 2 + n % 3;
    for (std::size_t k = 0; k < count; ++k) {
        const Dish& dish = menu[(n * 4 + k * 2) % menu_size];
        const int qty = 1 + int((n + k) % 3);
        const std::string name = bn ? dish.bn : dish.en;
        order_lines.push_back({{"qty", qty}, {"name", name}, {"price", dish.price}});
        Json line = {{"qty", qty}, {"name", name}};
        if (k == 0 && n % 2 == 0) line["opts"] = Json::array({w.option});
        if (k == 1 && n % 3 == 1) line["note"] = w.note;
        ticket_lines.push_back(std::move(line));
        total += std::int64_t(qty) * dish.price;
    }

    const bool takeaway = n % 4 == 3;
    const std::string table = std::to_string(1 + (n * 5) % 12);
    const std::string no = "#" + std::to_string(number);
    const std::string where_en = takeaway ? "takeaway" : "table " + table;
    const std::string where_bn = takeaway ? "টেকঅ্যাওয়ে" : "টেবিল " + table;

    Json order = {{"id", shop.next_id++},
                  {"no", number},
                  {"bn", "নতুন অর্ডার " + no + " · " + where_bn + " · " + taka(total)},
                  {"en", "New order " + no + " · " + where_en + " · " + taka(total)},
                  {"lang", lang},
                  {"lines", order_lines},
                  {"total", total},
                  {"demo", true}};
    shop.orders.push_back(order);

    Json ticket = {{"no", number},
                   {"time", local_time},
                   {"kind", takeaway ? "takeaway" : "table"},
                   {"table", takeaway ? "" : table},
                   {"customer", w.customers[n % 4]},
                   {"lines", ticket_lines},
                   {"note", ""},
                   {"station_id", 1},
                   {"station", "Grill"},
                   {"copies", 1},
                   {"paper", 80}};
    Json job = sample_job("kot", ticket);
    job["id"] = shop.next_id++;
    shop.jobs.push_back(std::move(job));

    if (print_bill) shop.bills_to_print.push_back(as_count(order["id"]));
    return order;
}

std::optional<Json> demo_bill(const Json& order, const std::string& lang) {
    if (!order.is_object() || !order.value("demo", false)) return std::nullopt;
    const Words& w = words(lang);
    Json rows = Json::array();
    for (const auto& line : order.value("lines", Json::array())) {
        const std::int64_t qty = line.value("qty", 1);
        rows.push_back({line.value("name", std::string()) + " × " + std::to_string(qty),
                        taka(qty * line.value("price", std::int64_t{0}))});
    }
    return Json{{"title", std::string(w.bill) + " #" + std::to_string(order.value("no", 0))},
                {"rows", rows},
                {"total", {w.total, taka(order.value("total", std::int64_t{0}))}},
                {"print", w.print}};
}

std::string demo_admin_script() {
    // A bill opened while another is still on show would cut its print short: the bill page
    // itself does not run this.
    return "<script>(function(){function ask(){fetch('/admin/demo/next-bill',{cache:'no-store'})"
           ".then(function(r){return r.json();}).then(function(a){"
           "if(a&&a.bill){location.href='/admin/orders/'+a.bill+'/bill?print=demo';}"
           "else{setTimeout(ask,2000);}}).catch(function(){setTimeout(ask,2000);});}"
           "setTimeout(ask,2000);})();</script>";
}

std::string demo_print_script() {
    // The print is handed over once the page has painted; the page stays on show a while after,
    // since the printer takes the page as it is when the print starts, then the orders return.
    return "<script>addEventListener('load',function(){setTimeout(function(){window.print();"
           "setTimeout(function(){location.href='/admin/orders';},8000);},700);});</script>";
}

void Service::run_demo() {
    DemoSchedule schedule(options_.demo_interval, demo_first, demo_bill_every);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        const std::string time = local_hhmm();
        with_shop([&](Shop& shop) {
            const DemoSchedule::Due due = schedule.tick(shop.first_pulse, now);
            if (due.order) add_demo_order(shop, options_.demo_lang, time, due.bill);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kv::standin
