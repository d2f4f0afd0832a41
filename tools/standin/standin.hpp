// The stand-in service: an HTTPS server on loopback that answers like the Kelvora service, with an
// in-memory demo shop and a control API for tests. Unit tests run it in-process on a free port;
// the demo and the end-to-end tests run the kv-standin program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kv::standin {

using Json = nlohmann::ordered_json;

struct Options {
    std::string cert_file;  // PEM server certificate (for localhost and *.localhost)
    std::string key_file;
    std::string secret;                     // the control API answers only requests that carry it
    int port = 0;                           // 0: any free loopback port
    std::string public_host = "localhost";  // the host name in the addresses it hands out
    // Files served under /downloads/desktop/ (the update manifest, packages); empty: none.
    std::string downloads_dir;
    // Demo mode (scripts/demo.sh only): the shop takes a new order every `demo_interval`, and
    // its admin pages print a bill now and then by themselves. `demo_lang` ("bn" or "en") is the
    // language the shop's staff write dishes and bills in.
    bool demo = false;
    std::chrono::milliseconds demo_interval{30000};
    std::string demo_lang = "en";
};

// One request as the service received it, for tests to read back.
struct Received {
    std::string method;
    std::string path;
    std::string query;
    Json headers;  // lower-case name → value
    std::string body;
};

// How the service misbehaves at one path until told otherwise.
struct Fault {
    // drip: the head, then one byte of body every `drip_ms` for ever; endless: the head, then a
    // body that never ends, as fast as the client takes it; cut: a head that announces a body of
    // known length, then the connection closes before any of it.
    enum class Mode { html500, garbage, stall, drop, answer, drip, endless, cut };
    Mode mode = Mode::html500;
    int status = 200;  // answer
    std::string content_type = "application/json";
    std::string body;
    Json headers = Json::object();
    int times = -1;    // how many requests it hits; -1: all
    int delay_ms = 0;  // waits this long before misbehaving (lets a test act meanwhile)
    int drip_ms = 500;
};

// The demo shop: accounts, web sessions, one-time entry codes, link tokens, and the records later
// endpoints work on (orders, print jobs, done reports).
struct Account {
    std::string email;
    std::string password;
    std::string name;
    bool has_site = false;
    std::int64_t shop_id = 0;
};

struct Shop {
    std::vector<Account> accounts;
    std::vector<std::pair<std::string, std::size_t>> codes;     // one-time code → account
    std::vector<std::pair<std::string, std::size_t>> sessions;  // web session → account
    std::vector<std::pair<std::string, std::size_t>> tokens;    // link token → account
    std::vector<Json> orders;
    std::vector<Json> jobs;
    std::vector<Json> done;
    std::uint64_t next_id = 1;
    // The print stations of the demo shop, as "/desktop/api/stations" lists them.
    std::vector<Json> stations;
    // When each job was last handed out by a poll answer (job id, time), for benchmarks.
    std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> handed_out;
    // When a linked desktop first asked for the order pulse: the demo's orders start from there.
    std::optional<std::chrono::steady_clock::time_point> first_pulse;
    // Demo mode: orders whose bill the admin pages should print next (order ids, oldest first).
    std::vector<std::uint64_t> bills_to_print;
    std::uint64_t demo_orders = 0;
};

// When the demo shop's orders come: the first soon after a desktop linked (`first` after its
// first pulse, so that the order is news to it), then one every `every`. The first order and
// every `bill_every`-th after it also have their bill printed.
class DemoSchedule {
  public:
    using Time = std::chrono::steady_clock::time_point;
    struct Due {
        bool order = false;
        bool bill = false;
    };
    DemoSchedule(std::chrono::milliseconds every, std::chrono::milliseconds first, int bill_every);
    // What is due at `now`: at most one order a call, so that a late call never floods the shop.
    Due tick(std::optional<Time> started, Time now);

  private:
    std::chrono::milliseconds every_;
    std::chrono::milliseconds first_;
    int bill_every_;
    std::optional<Time> next_;
    std::uint64_t count_ = 0;
};

// Adds the demo shop's next order to `shop`: the order the pulse announces and its kitchen
// ticket for the Grill, in `lang`; `local_time` is the ticket's "HH:MM". Returns the order.
Json add_demo_order(Shop& shop, const std::string& lang, const std::string& local_time,
                    bool print_bill);

// The bill of an order the demo made, in `lang`, as the bill page shows it: {"title", "rows":
// [[text, amount]...], "total": [text, amount], "print": button text}; nothing for any other
// order.
std::optional<Json> demo_bill(const Json& order, const std::string& lang);

// Demo mode's scripts: on the admin pages, asks every two seconds whether a bill is to be printed
// and opens it; on a bill opened so, prints it once it has loaded and returns to the orders.
std::string demo_admin_script();
std::string demo_print_script();

// The two demo accounts: one with a site, one still without.
Shop demo_shop();
inline constexpr const char* demo_email = "demo@kelvora.test";
inline constexpr const char* demo_password = "kelvora-demo";
inline constexpr const char* new_email = "new@kelvora.test";
inline constexpr const char* new_password = "kelvora-new";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Service {
  public:
    explicit Service(Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds to 127.0.0.1 and starts answering; false with `error()` when it cannot.
    bool start();
    void stop();
    const std::string& error() const { return error_; }

    int port() const { return port_; }
    const Options& options() const { return options_; }
    // "https://<public host>:<port>", the origin of every address it hands out.
    std::string base() const;

    // Adds an endpoint. Every endpoint records its requests and obeys the fault set for its path;
    // a later endpoint (pulse, stations, prints, update...) is one call here.
    void route(const std::string& method, const std::string& pattern, Handler handler);

    // Shop state, under its lock.
    template <class F>
    decltype(auto) with_shop(F&& f) {
        std::lock_guard lock(shop_mutex_);
        ShopSync sync(*this);
        return std::forward<F>(f)(shop_);
    }

    // The same controls the control API offers, for in-process tests.
    void set_fault(const std::string& path, Fault fault);
    void clear_faults();
    std::vector<Received> received(const std::string& path = {});
    void clear_received();

    // The account a desktop API request speaks for ("Authorization: Bearer <link token>"), or
    // nothing: the later desktop endpoints start with this.
    std::optional<std::size_t> bearer_account(const httplib::Request& req);

    // Waits while a stalled answer is held open; returns early when the service stops.
    void stall(std::chrono::seconds at_most);

    // Random letters and digits, for codes, sessions and tokens.
    static std::string random_token(std::size_t length);

  private:
    // A copy of the service that runs in another process (the Windows tests reach theirs
    // through a hub) reads the shop before `with_shop` and writes back what the call changed;
    // in-process both do nothing.
    void pull_shop();
    void push_shop();
    struct ShopSync {
        explicit ShopSync(Service& s) : service(s) { service.pull_shop(); }
        ~ShopSync() { service.push_shop(); }
        ShopSync(const ShopSync&) = delete;
        ShopSync& operator=(const ShopSync&) = delete;
        Service& service;
    };

    void install_control_api();
    void install_fallbacks();
    void run_demo();
    bool apply_fault(const httplib::Request& req, httplib::Response& res);
    void record(const httplib::Request& req);

    Options options_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::thread demo_thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    std::string error_;

    std::mutex shop_mutex_;
    Shop shop_;

    std::mutex control_mutex_;
    std::vector<std::pair<std::string, Fault>> faults_;
    std::vector<Received> received_;
};

// The desktop API and the web pages of the demo shop.
void install_shop(Service& service);
void install_pulse(Service& service);
void install_downloads(Service& service);
void install_prints(Service& service);

// A print job in the ticket page's format: a kitchen ticket ("kot", about a dozen lines) or a
// bill composed by the website ("bill"), for `station_id`; members of `overrides` replace the
// sample's.
Json sample_job(const std::string& type, const Json& overrides);

// The shop's job that `id` names, in the form a poll hands it out (no bookkeeping members).
Json public_job(const Json& job);

// Parses a fault as the control API receives it: {"path", "mode", "status", "content_type",
// "body", "headers", "times", "delay_ms", "drip_ms"}.
std::optional<std::pair<std::string, Fault>> fault_from_json(const Json& j);

}  // namespace kv::standin
