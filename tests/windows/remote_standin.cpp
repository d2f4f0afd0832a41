// The stand-in service for unit tests built for Windows. They run under Wine, where the service
// (cpp-httplib and OpenSSL) cannot; it runs natively beside them, started by the hub that
// tests/windows/run.sh starts, and this file gives the tests the same Service they use on Linux:
// every control is a request to the hub. The service client under test still talks HTTPS to the
// service itself, over loopback.
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "standin/standin.hpp"
#include "windows/standin_wire.hpp"

// The copy here never owns a server of its own; the pointer to one stays empty.
namespace httplib {
class SSLServer {};
}  // namespace httplib

namespace kv::standin {

namespace {

struct Answer {
    bool ok = false;
    long status = 0;
    Json body;
    std::string error;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

Answer hub(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Answer a;
    const char* base = std::getenv("KV_STANDIN_HUB");
    if (!base || !*base) {
        a.error = "KV_STANDIN_HUB is not set: run these tests through tests/windows/run.sh";
        return a;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        a.error = "curl_easy_init failed";
        return a;
    }
    const std::string url = std::string(base) + path;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string text;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET" && method != "DELETE") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        a.error = std::string("the stand-in hub did not answer: ") + curl_easy_strerror(rc);
        return a;
    }
    a.body = Json::parse(text, nullptr, false);
    if (a.status != 200) {
        a.error = "the stand-in hub answered " + std::to_string(a.status) + ": " + text;
        return a;
    }
    a.ok = true;
    return a;
}

// A control the test relies on failed: the test fails, with the hub's reason.
Json must(const Answer& a) {
    if (!a.ok) ADD_FAILURE() << a.error;
    return a.body;
}

std::string service_path(int port, const std::string& rest = {}) {
    return "/services/" + std::to_string(port) + rest;
}

// The shop as each service last showed it, to write back only what a test changed.
std::mutex seen_mutex;
std::map<const Service*, std::string> seen;

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {}

Service::~Service() {
    stopping_ = true;
    if (port_ > 0) (void)hub("DELETE", service_path(port_));
    std::lock_guard lock(seen_mutex);
    seen.erase(this);
}

bool Service::start() {
    const Answer a = hub("POST", "/services", Json{{"secret", options_.secret}});
    if (!a.ok || !a.body.contains("port")) {
        error_ = a.error.empty() ? "the stand-in hub gave no port" : a.error;
        return false;
    }
    port_ = a.body["port"].get<int>();
    return true;
}

void Service::stop() {
    stopping_ = true;
    if (port_ > 0) must(hub("POST", service_path(port_, "/stop")));
}

std::string Service::base() const {
    return "https://" + options_.public_host + ":" + std::to_string(port_);
}

void Service::pull_shop() {
    const Json state = must(hub("GET", service_path(port_, "/shop")));
    if (!state.is_object()) return;
    wire::shop_from_json(state, shop_);
    std::lock_guard lock(seen_mutex);
    seen[this] = state.dump();
}

void Service::push_shop() {
    const Json state = wire::shop_to_json(shop_);
    {
        std::lock_guard lock(seen_mutex);
        if (seen[this] == state.dump()) return;
    }
    must(hub("PUT", service_path(port_, "/shop"), state));
}

void Service::route(const std::string&, const std::string&, Handler) {
    ADD_FAILURE() << "route() needs the stand-in service in the test's own process";
}

std::optional<std::size_t> Service::bearer_account(const httplib::Request&) {
    ADD_FAILURE() << "bearer_account() needs the stand-in service in the test's own process";
    return std::nullopt;
}

void Service::stall(std::chrono::seconds) {
    ADD_FAILURE() << "stall() needs the stand-in service in the test's own process";
}

void Service::set_fault(const std::string& path, Fault fault) {
    must(hub("POST", service_path(port_, "/fault"), wire::fault_to_json(path, fault)));
}

void Service::clear_faults() {
    must(hub("DELETE", service_path(port_, "/faults")));
}

std::vector<Received> Service::received(const std::string& path) {
    std::string query;
    if (!path.empty()) {
        char* escaped = curl_easy_escape(nullptr, path.c_str(), static_cast<int>(path.size()));
        query = std::string("?path=") + (escaped ? escaped : "");
        curl_free(escaped);
    }
    const Json list = must(hub("GET", service_path(port_, "/received" + query)));
    std::vector<Received> out;
    if (!list.is_array()) return out;
    for (const auto& r : list) out.push_back(wire::received_from_json(r));
    return out;
}

void Service::clear_received() {
    must(hub("DELETE", service_path(port_, "/received")));
}

std::string Service::random_token(std::size_t length) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(random)]);
    return out;
}

Json sample_job(const std::string& type, const Json& overrides) {
    return must(hub("POST", "/sample_job", Json{{"type", type}, {"overrides", overrides}}));
}

}  // namespace kv::standin
