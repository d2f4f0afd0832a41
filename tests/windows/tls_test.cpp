// The one HTTP client, built with Schannel, against the stand-in service over HTTPS: a test
// build trusts the authority it names, and no other.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "session/service_client.hpp"
#include "support/standin_service.hpp"

namespace kv {
namespace {

TEST(WindowsTls, TheClientTrustsTheNamedAuthorityAndNoOther) {
    const char* other = std::getenv("KV_OTHER_CA");
    ASSERT_TRUE(other && *other) << "run through tests/windows/run.sh (no second authority)";
    auto service = test::make_standin("windows-tls-control-secret");
    ASSERT_TRUE(service->start()) << service->error();
    ServiceTarget target = test::standin_target(*service);
    const std::string url = service->base() + "/desktop/login-needed";

    auto client = service_client(target);
    ASSERT_TRUE(client.ok()) << client.error();
    auto r = client->get(url, {}, Read::head);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GT(r->status, 0);

    // The same server, with an authority that never signed its certificate.
    target.extra_ca_file = std::string("Z:") + other;
    auto stranger = service_client(target);
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    auto refused = stranger->get(url, {}, Read::head);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(service->received("/desktop/login-needed").size() == 1u);
}

}  // namespace
}  // namespace kv
