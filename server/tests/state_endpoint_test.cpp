/*
 * Sends requests through a TestServer to the state endpoint and checks both the replies and the
 * request log. top_router mounts /health at the top level and the api router under /api/v1.
 * seeded_state builds a community whose owner is TestServer::kUser and who has also joined as a
 * member, so an authorised caller receives that owner's view.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/src/view.hpp"
#include "core/src/forms/community_json.hpp"
#include "server/src/api/mod.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/log_capture.hpp"

namespace corvane::server {
namespace {

api::Router top_router() {
    api::Router top;
    top.add({.method = api::Verb::get, .pattern = "/health", .handler = [](AppState&, api::Frame&) {
                 return api::Reply{api::health()};
             }});
    top.nest("/api/v1", api::router());
    return top;
}

std::shared_ptr<AppState> seeded_state() {
    AppState::Init init;
    // The owner must also be applied as a joined member, not only set in server.owner.
    init.community = core::Community::seeded("Gilde", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    init.community.server.owner = testing::TestServer::kUser;
    core::Profile owner;
    owner.username = "chefin";
    init.community.apply(core::MemberJoined{testing::TestServer::kUser, owner});
    return AppState::create(std::move(init));
}

TEST(StateEndpoint, AnswersTheCallersViewAndLogsTheRoute) {
    testing::TestServer server{top_router(), seeded_state()};
    testing::LogCapture capture;
    auto reply = server.send("GET", "/api/v1/state", {{"Authorization", "Bearer secret-token"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->content_type, "application/json");
    // The body must equal core's own serialisation of the caller's view, so the endpoint adds
    // nothing to that view.
    EXPECT_EQ(reply->body, core::serialize_view(core::view_for(server.state().community, testing::TestServer::kUser)));
    // Checks the leading keys and their order.
    EXPECT_TRUE(reply->body.starts_with(R"({"name":"Gilde","owner":42,"default_role":1,"roles":[)")) << reply->body;
    EXPECT_EQ(reply->body.find("\"conversations\""), std::string::npos) << "left out when there are none";

    auto anonymous = server.send("GET", "/api/v1/state");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401u);
    EXPECT_EQ(anonymous->body, R"({"code":"unauthorized","message":"nicht angemeldet"})");

    // The unknown path and the wrong method only need some reply. Their statuses, 404 and 405, are
    // checked through the log lines below.
    ASSERT_TRUE(server.send("GET", "/api/v1/nowhere"));
    ASSERT_TRUE(server.send("DELETE", "/api/v1/state"));
    // The request log names the pattern, not the concrete path, and the status as a number.
    const auto log = capture.text();
    for (auto line : {"debug corvane_server: GET /api/v1/state → 200 in ",
                      "debug corvane_server: GET /api/v1/state → 401 in ",
                      "debug corvane_server::error: Antwort 401 Unauthorized: Unauthorized: nicht angemeldet",
                      "debug corvane_server: GET (unbekannte Route) → 404 in ",
                      "debug corvane_server: DELETE /api/v1/state → 405 in "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // A 405 produces a request-log line but no error-log line.
    EXPECT_EQ(log.find("Antwort 405"), std::string::npos) << "a 405 is no API error";
}

TEST(StateEndpoint, RequestLogIsSilentBelowDebug) {
    testing::TestServer server{top_router(), seeded_state()};
    // At info level the debug request lines are filtered out, so even a successful request leaves
    // no log text.
    testing::LogCapture capture{"corvane_server=info"};
    ASSERT_TRUE(server.send("GET", "/health"));
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace corvane::server
