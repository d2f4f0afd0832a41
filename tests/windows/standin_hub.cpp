// kv-standin-hub: starts and stops stand-in services on request, for test programs that cannot
// run one in-process (the Windows unit tests under Wine), and gives them the same controls the
// in-process tests have: the shop's state, faults and the requests received.
//   kv-standin-hub --cert server.pem --key server.key [--port N]
// Plain HTTP on 127.0.0.1; prints "kv-standin-hub listening on http://127.0.0.1:PORT". It ends
// with the process that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "standin/standin.hpp"
#include "windows/standin_wire.hpp"

namespace {

using kv::standin::Json;
using kv::standin::Service;
namespace wire = kv::standin::wire;

// The replace handler swaps bytes that are not UTF-8 for a replacement character instead of
// throwing.
void send(httplib::Response& res, const Json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Each handler looks up its service under mutex_ and then works on its own shared_ptr copy outside
// the lock, so a DELETE arriving during a control leaves the service alive until that control
// finishes.
class Hub {
  public:
    Hub(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}

    void install(httplib::Server& s) {
        s.Post("/services", [this](const httplib::Request& req, httplib::Response& res) {
            // A missing or non-JSON body parses to a discarded value, not an object, so the secret
            // is then empty.
            const Json in = Json::parse(req.body, nullptr, false);
            kv::standin::Options o;
            o.cert_file = cert_;
            o.key_file = key_;
            o.secret = in.is_object() ? in.value("secret", std::string()) : std::string();
            auto service = std::make_shared<Service>(o);
            // The service starts outside the lock; the lock is taken only to record it under its
            // own port.
            if (!service->start()) return send(res, {{"error", service->error()}}, 500);
            const int port = service->port();
            std::lock_guard lock(mutex_);
            services_[port] = service;
            send(res, {{"port", port}});
        });
        // Stops the service but keeps it in the map, so its state and received requests can still
        // be read; only DELETE removes it.
        s.Post(R"(/services/(\d+)/stop)", with_service([](Service& svc, const auto&, auto& res) {
                   svc.stop();
                   send(res, {{"ok", true}});
               }));
        // Removes the service under the lock and stops it outside; an unknown port answers 200
        // with ok false rather than 404.
        s.Delete(R"(/services/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::shared_ptr<Service> gone;
            {
                std::lock_guard lock(mutex_);
                auto it = services_.find(std::atoi(req.matches[1].str().c_str()));
                if (it != services_.end()) {
                    gone = it->second;
                    services_.erase(it);
                }
            }
            if (gone) gone->stop();
            send(res, {{"ok", bool(gone)}});
        });
        s.Get(R"(/services/(\d+)/shop)", with_service([](Service& svc, const auto&, auto& res) {
                  send(res, svc.with_shop(
                                [](kv::standin::Shop& shop) { return wire::shop_to_json(shop); }));
              }));
        // Decodes into a copy and assigns it only when all of it decoded, so a body with a missing
        // field (at() throws) leaves the shop unchanged and answers 400.
        s.Put(R"(/services/(\d+)/shop)",
              with_service([](Service& svc, const httplib::Request& req, auto& res) {
                  const Json in = Json::parse(req.body, nullptr, false);
                  try {
                      svc.with_shop([&](kv::standin::Shop& shop) {
                          kv::standin::Shop changed = shop;
                          wire::shop_from_json(in, changed);
                          shop = std::move(changed);
                      });
                  } catch (const std::exception& e) {
                      return send(res, {{"error", e.what()}}, 400);
                  }
                  send(res, {{"ok", true}});
              }));
        s.Post(R"(/services/(\d+)/fault)",
               with_service([](Service& svc, const httplib::Request& req, auto& res) {
                   // Turns a body sent as a list of bytes back into a string before
                   // fault_from_json reads it.
                   Json in = Json::parse(req.body, nullptr, false);
                   wire::fault_body_to_text(in);
                   auto f = kv::standin::fault_from_json(in);
                   if (!f) return send(res, {{"error", "not a fault"}}, 400);
                   svc.set_fault(f->first, f->second);
                   send(res, {{"ok", true}});
               }));
        s.Delete(R"(/services/(\d+)/faults)",
                 with_service([](Service& svc, const auto&, auto& res) {
                     svc.clear_faults();
                     send(res, {{"ok", true}});
                 }));
        s.Get(R"(/services/(\d+)/received)",
              with_service([](Service& svc, const httplib::Request& req, auto& res) {
                  Json list = Json::array();
                  for (const auto& r : svc.received(req.get_param_value("path"))) {
                      list.push_back(wire::received_to_json(r));
                  }
                  send(res, list);
              }));
        s.Delete(R"(/services/(\d+)/received)",
                 with_service([](Service& svc, const auto&, auto& res) {
                     svc.clear_received();
                     send(res, {{"ok", true}});
                 }));
        // Defaults to type "kot" and to no overrides when the fields are absent.
        s.Post("/sample_job", [](const httplib::Request& req, httplib::Response& res) {
            const Json in = Json::parse(req.body, nullptr, false);
            if (!in.is_object()) return send(res, {{"error", "send an object"}}, 400);
            send(res, kv::standin::sample_job(in.value("type", std::string("kot")),
                                              in.value("overrides", Json::object())));
        });
    }

  private:
    template <class F>
    httplib::Server::Handler with_service(F f) {
        return [this, f](const httplib::Request& req, httplib::Response& res) {
            std::shared_ptr<Service> svc;
            {
                std::lock_guard lock(mutex_);
                // matches[1] is the port's digits captured by the route's pattern.
                auto it = services_.find(std::atoi(req.matches[1].str().c_str()));
                if (it != services_.end()) svc = it->second;
            }
            if (!svc) return send(res, {{"error", "no such service"}}, 404);
            f(*svc, req, res);
        };
    }

    std::string cert_;
    std::string key_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Service>> services_;
};

int usage() {
    std::fprintf(stderr, "usage: kv-standin-hub --cert FILE --key FILE [--port N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Taking the parent before setting the death signal and comparing it afterwards catches a
    // parent that died in between: the process has then been reparented and the signal would never
    // come.
    const pid_t parent = getppid();
    // Test equipment must not outlive the script that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;

    std::string cert, key;
    int port = 0;
    // Flags come in flag-and-value pairs; a trailing flag without a value stops the loop and is
    // caught by the odd-count check below, e.g. "--cert a --key" gives argc 4.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--cert") {
            cert = argv[i + 1];
        } else if (flag == "--key") {
            key = argv[i + 1];
        } else if (flag == "--port") {
            port = std::atoi(argv[i + 1]);
        } else {
            return usage();
        }
    }
    if (cert.empty() || key.empty() || argc % 2 == 0) return usage();
    // Ignored so that a client closing its connection mid-answer does not end the hub.
    std::signal(SIGPIPE, SIG_IGN);

    Hub hub(cert, key);
    httplib::Server server;
    hub.install(server);
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    // Covers both a failed bind to any port and a failed bind to the given one.
    if (port <= 0) {
        std::fprintf(stderr, "kv-standin-hub: cannot bind a loopback port\n");
        return 1;
    }
    std::printf("kv-standin-hub listening on http://127.0.0.1:%d\n", port);
    // stdout is usually a pipe here and so fully buffered; without the flush the port line would
    // stay buffered while the hub blocks in listen.
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
