#include "standin/standin.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace kv::standin {

namespace {

constexpr const char* control_header = "X-Control-Secret";

// Takes its argument by value and lower-cases that copy; the cast to unsigned char keeps bytes
// above 127 out of tolower's undefined range.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

void send_json(httplib::Response& res, const Json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// Shapes one recorded request for the `/_control/requests` answer, with members in the order
// listed because Json keeps insertion order.
Json received_to_json(const Received& r) {
    return Json{{"method", r.method},
                {"path", r.path},
                {"query", r.query},
                {"headers", r.headers},
                {"body", r.body}};
}

}  // namespace

Shop demo_shop() {
    Shop shop;
    // The first account has a site and shop id 1001; the second has no site and shop id 0.
    shop.accounts.push_back({demo_email, demo_password, "Demo Kitchen", true, 1001});
    shop.accounts.push_back({new_email, new_password, "New Shop", false, 0});
    shop.stations = {
        Json{{"id", 1}, {"name", "Grill"}, {"kind", "kitchen"}, {"paper", 80}, {"copies", 1}},
        Json{{"id", 2}, {"name", "Bar"}, {"kind", "bar"}, {"paper", 58}, {"copies", 1}}};
    return shop;
}

// Draws 64 random bytes per round until `length` characters are kept. About 97% of bytes survive,
// so a token of up to about 60 characters usually needs one round.
std::string Service::random_token(std::size_t length) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        unsigned char bytes[64];
        // A failing random source ends the process instead of returning a predictable token.
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
        for (unsigned char b : bytes) {
            // 248 = 4 × 62: drop the top values so every character is equally likely.
            if (b < 248 && out.size() < length) out.push_back(alphabet[b % 62]);
        }
    }
    return out;
}

// Only "path" and "mode" are required, both strings; an unknown mode rejects the whole fault. Each
// optional member counts only when it has the right type, otherwise the `Fault` default stays.
std::optional<std::pair<std::string, Fault>> fault_from_json(const Json& j) {
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
    if (!j.contains("mode") || !j["mode"].is_string()) return std::nullopt;
    const std::string mode = j["mode"];
    Fault f;
    if (mode == "html500") {
        f.mode = Fault::Mode::html500;
    } else if (mode == "garbage") {
        f.mode = Fault::Mode::garbage;
    } else if (mode == "stall") {
        f.mode = Fault::Mode::stall;
    } else if (mode == "drop") {
        f.mode = Fault::Mode::drop;
    } else if (mode == "cut") {
        f.mode = Fault::Mode::cut;
    } else if (mode == "answer") {
        f.mode = Fault::Mode::answer;
    } else if (mode == "drip") {
        f.mode = Fault::Mode::drip;
    } else if (mode == "endless") {
        f.mode = Fault::Mode::endless;
    } else {
        return std::nullopt;
    }
    if (j.contains("status") && j["status"].is_number_integer()) f.status = j["status"];
    if (j.contains("content_type") && j["content_type"].is_string())
        f.content_type = j["content_type"];
    if (j.contains("body"))
        f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    if (j.contains("headers") && j["headers"].is_object()) f.headers = j["headers"];
    if (j.contains("times") && j["times"].is_number_integer()) f.times = j["times"];
    if (j.contains("delay_ms") && j["delay_ms"].is_number_integer()) f.delay_ms = j["delay_ms"];
    if (j.contains("drip_ms") && j["drip_ms"].is_number_integer()) f.drip_ms = j["drip_ms"];
    return std::make_pair(j["path"].get<std::string>(), f);
}

// Each service starts from the demo shop, with the same accounts and stations a reset restores.
Service::Service(Options options) : options_(std::move(options)), shop_(demo_shop()) {}

Service::~Service() {
    // Joins both threads, so that no handler or demo loop still uses members while they are
    // destroyed.
    stop();
}

// The shop is right here.
void Service::pull_shop() {}
void Service::push_shop() {}

std::string Service::base() const {
    return "https://" + options_.public_host + ":" + std::to_string(port_);
}

bool Service::start() {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    // `is_valid` is false when httplib could not build its TLS context from the certificate and
    // key files.
    if (!server_->is_valid()) {
        error_ = "cannot load the certificate " + options_.cert_file + " or its key";
        return false;
    }
    // One service per port: no SO_REUSEPORT, so a second copy cannot share a port with a first.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Without it, the head and the body of an answer wait on each other's ACK (Nagle against
    // delayed ACK): 40 ms added to every request.
    server_->set_tcp_nodelay(true);
    // Idle keep-alive connections close after 2 seconds, which keeps `stop` from waiting long on
    // them.
    server_->set_keep_alive_timeout(2);
    // Request bodies are limited to 8 MiB (8,388,608 bytes).
    server_->set_payload_max_length(8 * 1024 * 1024);
    // httplib tries handlers in the order they were registered and uses the first match, so the
    // ".*" fallbacks must be installed last or they would answer every path.
    install_control_api();
    install_shop(*this);
    install_pulse(*this);
    install_downloads(*this);
    install_prints(*this);
    install_fallbacks();

    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error_ = "cannot bind a loopback port";
            return false;
        }
    } else {
        if (!server_->bind_to_port("127.0.0.1", options_.port)) {
            error_ = "port " + std::to_string(options_.port) + " on 127.0.0.1 is taken";
            return false;
        }
        port_ = options_.port;
    }
    // The accept loop runs on its own thread, so `start` returns while the server keeps answering.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (options_.demo) demo_thread_ = std::thread([this] { run_demo(); });
    // httplib's stop() does nothing until the accept loop runs: wait for it, so that a stop right
    // after a start cannot leave the loop waiting forever.
    for (int i = 0; i < 400 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Service::stop() {
    // Raised before the server stops, so stalled, dripping and endless answers see it and return,
    // and their handler threads can finish before the joins.
    stopping_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (demo_thread_.joinable()) demo_thread_.join();
}

std::optional<std::size_t> Service::bearer_account(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // The "Bearer " prefix is case-sensitive, and a header that is only the prefix, with no token,
    // is refused.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string token = header.substr(prefix.size());
    // The search runs under the shop lock and returns the first token entry that matches.
    return with_shop([&](Shop& shop) -> std::optional<std::size_t> {
        for (const auto& [t, account] : shop.tokens) {
            if (t == token) return account;
        }
        return std::nullopt;
    });
}

void Service::stall(std::chrono::seconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    // Sleeps in 50 ms steps, so a stop interrupts a stalled answer within about 50 ms.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Service::route(const std::string& method, const std::string& pattern, Handler handler) {
    // Recording comes before the fault check, so a test can see requests that a fault answered
    // too.
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                        httplib::Response& res) {
        record(req);
        if (apply_fault(req, res)) return;
        handler(req, res);
    };
    // Only these four methods are registered; any other method name adds nothing.
    if (method == "GET") {
        server_->Get(pattern, wrapped);
    } else if (method == "POST") {
        server_->Post(pattern, wrapped);
    } else if (method == "PUT") {
        server_->Put(pattern, wrapped);
    } else if (method == "DELETE") {
        server_->Delete(pattern, wrapped);
    }
}

void Service::record(const httplib::Request& req) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    const auto q = req.target.find('?');
    // The query is the raw text after '?', as in "/a?x=1&y=2" giving "x=1&y=2". `path` keeps no
    // query.
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = Json::object();
    for (const auto& [name, value] : req.headers) {
        // httplib adds the peer's address as pseudo headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        auto key = lower(name);
        // A header that occurs twice is joined, so two Accept headers "a" and "b" read back as "a,
        // b".
        if (r.headers.contains(key)) {
            r.headers[key] = r.headers[key].get<std::string>() + ", " + value;
        } else {
            r.headers[key] = value;
        }
    }
    r.body = req.body;
    // Only the append is locked; the copying above runs without holding the control lock.
    std::lock_guard lock(control_mutex_);
    received_.push_back(std::move(r));
}

bool Service::apply_fault(const httplib::Request& req, httplib::Response& res) {
    Fault fault;
    {
        std::lock_guard lock(control_mutex_);
        // Faults match `req.path` exactly, without the query, and there is at most one per path
        // because `set_fault` replaces.
        auto it = std::find_if(faults_.begin(), faults_.end(),
                               [&](const auto& f) { return f.first == req.path; });
        if (it == faults_.end()) return false;
        fault = it->second;
        // The fault is copied and the lock released before any delay, so a slow fault blocks no
        // other request. With times 2, the first hit leaves 1 and the second erases it. With times
        // 0 or below, nothing counts down and the fault stays.
        if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
    if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
    switch (fault.mode) {
        case Fault::Mode::html500:
            // html500 ignores the fault's status, content type and body.
            res.status = 500;
            res.set_content(
                "<!doctype html><html><head><title>500 Internal Server Error</title></head>"
                "<body><h1>Internal Server Error</h1><p>Something went wrong.</p></body></html>",
                "text/html");
            return true;
        case Fault::Mode::garbage:
            res.status = 200;
            // The explicit length sends the 17 bytes of the literal as written.
            res.set_content(std::string("\x1f\x8b not json {{{\xff\xfe", 17), "application/json");
            return true;
        case Fault::Mode::stall:
            // Sends nothing at all for a long time: the client's own time-out must end it.
            stall(std::chrono::seconds(600));
            // 504 only goes out if the 600 s run out or the service stops first.
            res.status = 504;
            return true;
        case Fault::Mode::drop:
            // The head goes out, then the connection closes before the body: a dropped
            // connection as a client sees it.
            res.status = 200;
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink&) { return false; });
            return true;
        case Fault::Mode::cut:
            // An unfinished chunked body reads as a whole one to some clients; a body shorter
            // than its announced length is lost by every client.
            res.status = 200;
            res.set_content_provider(1024, "text/html",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return true;
        case Fault::Mode::drip: {
            // `fault.status` and `content_type` apply to the drip, endless and answer modes.
            res.status = fault.status;
            // At least 1 ms, so that a drip_ms of 0 or below cannot spin. The wait runs in 10 ms
            // slices: drip_ms 25 sleeps at 0, 10 and 20, that is 30 ms per byte.
            const auto every = std::chrono::milliseconds(std::max(1, fault.drip_ms));
            res.set_chunked_content_provider(
                fault.content_type, [this, every](size_t, httplib::DataSink& sink) {
                    for (auto waited = std::chrono::milliseconds(0); waited < every;
                         waited += std::chrono::milliseconds(10)) {
                        if (stopping_) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    // A closed client makes the sink unwritable, and returning false ends the
                    // answer.
                    return sink.is_writable() && sink.write(" ", 1);
                });
            return true;
        }
        case Fault::Mode::endless:
            res.status = fault.status;
            res.set_chunked_content_provider(
                fault.content_type, [this](size_t, httplib::DataSink& sink) {
                    // A single 64 KiB block of spaces, built once and shared by every endless
                    // answer.
                    static const std::string block(64 * 1024, ' ');
                    if (stopping_) return false;
                    return sink.is_writable() && sink.write(block.data(), block.size());
                });
            return true;
        case Fault::Mode::answer:
            res.status = fault.status;
            for (auto& [name, value] : fault.headers.items()) {
                // Only string header values are set; others in `headers` are skipped.
                if (value.is_string()) res.set_header(name.c_str(), value.get<std::string>());
            }
            res.set_content(fault.body, fault.content_type.c_str());
            return true;
    }
    return false;
}

void Service::set_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(control_mutex_);
    // Replacing keeps one fault per path, and the new one goes to the end of the list.
    std::erase_if(faults_, [&](const auto& f) { return f.first == path; });
    faults_.emplace_back(path, std::move(fault));
}

void Service::clear_faults() {
    std::lock_guard lock(control_mutex_);
    faults_.clear();
}

std::vector<Received> Service::received(const std::string& path) {
    std::lock_guard lock(control_mutex_);
    // An empty path returns a copy of every recorded request.
    if (path.empty()) return received_;
    std::vector<Received> out;
    for (const auto& r : received_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void Service::clear_received() {
    std::lock_guard lock(control_mutex_);
    received_.clear();
}

void Service::install_control_api() {
    // Wraps a control handler with two checks. The secret must match, and an empty configured
    // secret refuses every request. A non-empty body must parse as JSON; an empty body becomes
    // null.
    auto guarded = [this](auto body) {
        return [this, body](const httplib::Request& req, httplib::Response& res) {
            const std::string given = req.get_header_value(control_header);
            const std::string& secret = options_.secret;
            // The length is compared first, then the bytes with CRYPTO_memcmp, whose time does not
            // depend on where they differ.
            if (secret.empty() || given.size() != secret.size() ||
                CRYPTO_memcmp(given.data(), secret.data(), secret.size()) != 0) {
                send_json(res, {{"error", "forbidden"}}, 403);
                return;
            }
            Json in = nullptr;
            if (!req.body.empty()) {
                in = Json::parse(req.body, nullptr, false);
                if (in.is_discarded()) {
                    send_json(res, {{"error", "the body is not JSON"}}, 400);
                    return;
                }
            }
            body(req, res, in);
        };
    };
    // Control endpoints go on the server directly, not through `route`, so they are neither
    // recorded nor subject to faults.
    auto& s = *server_;
    s.Post("/_control/fault",
           guarded([this](const httplib::Request&, httplib::Response& res, const Json& in) {
               auto f = fault_from_json(in);
               if (!f)
                   return send_json(res, {{"error", "a fault needs a path and a known mode"}}, 400);
               set_fault(f->first, f->second);
               send_json(res, {{"ok", true}});
           }));
    s.Delete("/_control/fault",
             guarded([this](const httplib::Request&, httplib::Response& res, const Json&) {
                 clear_faults();
                 send_json(res, {{"ok", true}});
             }));
    s.Get("/_control/requests",
          guarded([this](const httplib::Request& req, httplib::Response& res, const Json&) {
              Json list = Json::array();
              // With no "path" parameter, `get_param_value` yields "" and every request is listed.
              for (const auto& r : received(req.get_param_value("path")))
                  list.push_back(received_to_json(r));
              send_json(res, {{"requests", list}});
          }));
    s.Delete("/_control/requests",
             guarded([this](const httplib::Request&, httplib::Response& res, const Json&) {
                 clear_received();
                 send_json(res, {{"ok", true}});
             }));
    // Orders and print jobs are kept as given, with an id added; the endpoints that serve them
    // decide what they read.
    auto add_record = [this, guarded](std::vector<Json> Shop::*list) {
        return guarded(
            [this, list](const httplib::Request&, httplib::Response& res, const Json& in) {
                if (!in.is_object()) return send_json(res, {{"error", "send an object"}}, 400);
                Json record = with_shop([&](Shop& shop) {
                    // Orders and jobs draw from a single counter; with next_id 7 the record gets
                    // id 7 and the next one gets 8. Any "id" the client sent is dropped.
                    Json r = Json{{"id", shop.next_id++}};
                    for (auto& [k, v] : in.items()) {
                        if (k != "id") r[k] = v;
                    }
                    (shop.*list).push_back(r);
                    return r;
                });
                send_json(res, record);
            });
    };
    s.Post("/_control/orders", add_record(&Shop::orders));
    s.Post("/_control/jobs", add_record(&Shop::jobs));
    // A job in the ticket page's format from a sample: {"type": "kot"|"bill", ...overrides}.
    s.Post("/_control/jobs/sample",
           guarded([this](const httplib::Request&, httplib::Response& res, const Json& in) {
               if (!in.is_object()) return send_json(res, {{"error", "send an object"}}, 400);
               // "kot" is the default type when none is given.
               const std::string type = in.value("type", std::string("kot"));
               Json record = with_shop([&](Shop& shop) {
                   Json r = sample_job(type, in);
                   // The shop's id replaces any id the sample or the overrides carried.
                   r["id"] = shop.next_id++;
                   shop.jobs.push_back(r);
                   return r;
               });
               send_json(res, record);
           }));
    // Hands a claimed job out again (a new claim), as the service does for an abandoned claim.
    s.Post("/_control/jobs/release",
           guarded([this](const httplib::Request&, httplib::Response& res, const Json& in) {
               const bool found = with_shop([&](Shop& shop) {
                   for (auto& j : shop.jobs) {
                       // Compares the job's "id" with the requested one; the first match loses its
                       // claim and state, so a later poll can claim it anew.
                       if (in.is_object() && j.value("id", Json()) == in.value("id", Json())) {
                           j.erase("_claim");
                           j.erase("_state");
                           return true;
                       }
                   }
                   return false;
               });
               // 404 when no job matched or the body was not an object.
               send_json(res, {{"ok", found}}, found ? 200 : 404);
           }));
    s.Post("/_control/stations",
           guarded([this](const httplib::Request&, httplib::Response& res, const Json& in) {
               if (!in.is_object() || !in.contains("stations") || !in["stations"].is_array())
                   return send_json(res, {{"error", "send {\"stations\": [...]}"}}, 400);
               with_shop([&](Shop& shop) {
                   // Replaces the whole station list rather than merging.
                   shop.stations.assign(in["stations"].begin(), in["stations"].end());
               });
               send_json(res, {{"ok", true}});
           }));
    s.Get("/_control/done",
          guarded([this](const httplib::Request&, httplib::Response& res, const Json&) {
              send_json(res, {{"done", with_shop([](Shop& shop) { return Json(shop.done); })}});
          }));
    s.Get("/_control/shop",
          guarded([this](const httplib::Request&, httplib::Response& res, const Json&) {
              send_json(res, with_shop([](Shop& shop) {
                            // Passwords stay out of this view, and sessions appear only as a
                            // count.
                            Json accounts = Json::array();
                            for (const auto& a : shop.accounts) {
                                accounts.push_back({{"email", a.email}, {"has_site", a.has_site}});
                            }
                            Json tokens = Json::array();
                            for (const auto& t : shop.tokens) tokens.push_back(t.first);
                            return Json{{"accounts", accounts},
                                        {"sessions", shop.sessions.size()},
                                        {"tokens", tokens},
                                        {"orders", shop.orders},
                                        {"jobs", shop.jobs}};
                        }));
          }));
    s.Post("/_control/reset",
           guarded([this](const httplib::Request&, httplib::Response& res, const Json&) {
               // Also puts `next_id` back to 1; faults and recorded requests are cleared under
               // their own lock afterwards.
               with_shop([](Shop& shop) { shop = demo_shop(); });
               clear_faults();
               clear_received();
               send_json(res, {{"ok", true}});
           }));
}

void Service::install_fallbacks() {
    // Unknown addresses are recorded too, and can be given a fault like any endpoint.
    auto not_found = [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<!doctype html><title>Not found</title><h1>Not found</h1>", "text/html");
    };
    // Only GET and POST get a catch-all, and they go through `route`, so unmatched paths of those
    // methods are recorded.
    route("GET", ".*", not_found);
    route("POST", ".*", not_found);
}

}  // namespace kv::standin
