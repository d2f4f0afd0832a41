// The stand-in service itself: its control API answers only with the run's secret, and a web
// session walks enter → linked → resume as the desktop expects.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.hpp"
#include "session/service_client.hpp"
#include "standin/standin.hpp"
#include "support/standin_service.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class StandInTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service = test::make_standin("the-secret-of-this-run");
        ASSERT_TRUE(service->start()) << service->error();
        target = test::standin_target(*service);
    }

    HttpResponse get(const std::string& path, std::vector<std::string> headers = {}) {
        auto c = service_client(target);
        EXPECT_TRUE(c);
        auto r = c->get(service->base() + path, headers);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : HttpResponse{};
    }

    std::unique_ptr<standin::Service> service;
    ServiceTarget target;
};

TEST_F(StandInTest, ControlApiNeedsTheSecretOfTheRun) {
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    const Case cases[] = {
        {{}, 403},
        {{"X-Control-Secret: wrong"}, 403},
        {{"X-Control-Secret: the-secret-of-this-ru"}, 403},
        {{"X-Control-Secret: the-secret-of-this-runX"}, 403},
        {{"X-Control-Secret: the-secret-of-this-run"}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(get("/_control/requests", c.headers).status, c.status);
}

TEST_F(StandInTest, ControlApiWithoutASecretIsClosed) {
    standin::Options o;
    const auto dir = std::filesystem::path(std::string(config::standin_ca_file)).parent_path();
    o.cert_file = (dir / "server.pem").string();
    o.key_file = (dir / "server.key").string();
    service = std::make_unique<standin::Service>(o);  // no secret at all
    ASSERT_TRUE(service->start());
    target.base = service->base();
    EXPECT_EQ(get("/_control/requests", {"X-Control-Secret: "}).status, 403);
}

TEST_F(StandInTest, EntryCodeWorksOnceAndResumeFollowsTheSession) {
    std::string code = service->with_shop([](standin::Shop& shop) {
        shop.codes.emplace_back("one-time-code", 0);
        return std::string("one-time-code");
    });
    // The client follows the hand-over to the linked note; the token rides in its query.
    auto first = get("/desktop/enter?code=" + code);
    EXPECT_EQ(first.status, 200);  // followed to the linked note
    auto linked = service->received("/desktop/linked");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_TRUE(linked[0].query.starts_with("t="));
    EXPECT_EQ(linked[0].query.size(), 2u + 48u);
    auto token = linked[0].query.substr(2);
    EXPECT_EQ(service->with_shop([](standin::Shop& s) { return s.sessions.size(); }), 1u);

    // The code is spent: a second use ends at the sign-in request.
    get("/desktop/enter?code=" + code);
    EXPECT_EQ(service->received("/desktop/login-needed").size(), 1u);

    // Without the session cookie, resume asks for a sign-in; with it, it links again.
    get("/desktop/resume");
    EXPECT_EQ(service->received("/desktop/login-needed").size(), 2u);
    auto session = service->with_shop([](standin::Shop& s) { return s.sessions[0].first; });
    get("/desktop/resume", {"Cookie: kv_session=" + session});
    EXPECT_EQ(service->received("/desktop/linked").size(), 2u);
    auto admin = get("/admin", {"Cookie: kv_session=" + session});
    EXPECT_NE(admin.body.find("admin"), std::string::npos);
    EXPECT_EQ(service->received("/login").size(), 0u);
    get("/admin");
    EXPECT_EQ(service->received("/login").size(), 1u);
}

TEST_F(StandInTest, FaultsHitTheirPathForAsManyRequestsAsAsked) {
    standin::Fault f;
    f.mode = standin::Fault::Mode::answer;
    f.status = 418;
    f.times = 2;
    service->set_fault("/blog", f);
    EXPECT_EQ(get("/blog").status, 418);
    EXPECT_EQ(get("/dashboard").status, 200);  // via /login: not signed in
    EXPECT_EQ(get("/blog").status, 418);
    EXPECT_EQ(get("/blog").status, 200);
}

}  // namespace
}  // namespace kv
