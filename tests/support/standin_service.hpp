// The stand-in service in-process on a free loopback port, with the certificates of a test build,
// and the target that points the service client at it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/config.hpp"
#include "session/service_client.hpp"
#include "standin/standin.hpp"

namespace kv::test {

inline std::unique_ptr<standin::Service> make_standin(std::string secret) {
    const auto dir = std::filesystem::path(std::string(config::standin_ca_file)).parent_path();
    standin::Options o;
    o.cert_file = (dir / "server.pem").string();
    o.key_file = (dir / "server.key").string();
    o.secret = std::move(secret);
    return std::make_unique<standin::Service>(o);
}

inline ServiceTarget standin_target(const standin::Service& service) {
    ServiceTarget t;
    t.base = service.base();
    t.host = "localhost";
    t.extra_ca_file = std::string(config::standin_ca_file);
    return t;
}

}  // namespace kv::test
