// Benchmarks against the in-process stand-in service over HTTPS on loopback: a recording shell
// whose UI work runs on a thread of its own, a runtime, and the service.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/config.hpp"
#include "session/service_client.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "standin/standin.hpp"
#include "support/recording_shell.hpp"

namespace kv::bench {

struct StandinRig {
    test::RecordingShell shell;
    Runtime runtime;
    App app{shell, runtime, {}};
    std::unique_ptr<standin::Service> service;
    ServiceTarget target;
    std::atomic<bool> running{true};
    std::thread ui;  // plays the UI thread: runs posted work as it arrives

    StandinRig() {
        using namespace std::chrono_literals;
        const auto dir = std::filesystem::path(std::string(config::standin_ca_file)).parent_path();
        standin::Options o;
        o.cert_file = (dir / "server.pem").string();
        o.key_file = (dir / "server.key").string();
        service = std::make_unique<standin::Service>(o);
        if (!service->start()) throw std::runtime_error(service->error());
        target = production_service();
        target.base = service->base();
        target.host = "localhost";
        WindowSpec main;
        main.label = main_label;
        (void)shell.create_window(main);
        ui = std::thread([this] {
            while (running) {
                if (shell.drain_ui() == 0) std::this_thread::sleep_for(20us);
            }
        });
    }
    ~StandinRig() {
        running = false;
        ui.join();
    }

    // Runs a task on the runtime and waits for its result.
    template <class T>
    T run(Task<T> task) {
        auto done = std::make_shared<std::promise<T>>();
        auto f = done->get_future();
        runtime.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), done));
        return f.get();
    }
};

// The peer of the benchmarks: one request with a fresh libcurl handle and the given headers (a POST
// when `body` is given), nothing else. False when it fails.
inline bool bare_curl(const std::string& url, const std::vector<std::string>& headers,
                      const std::string* body = nullptr) {
    CURL* c = curl_easy_init();
    std::string out;
    curl_slist* h = nullptr;
    for (const auto& line : headers) h = curl_slist_append(h, line.c_str());
    const std::string ca(config::standin_ca_file);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) -> size_t {
            static_cast<std::string*>(o)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return ok;
}

}  // namespace kv::bench
