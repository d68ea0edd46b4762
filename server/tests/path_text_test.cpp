// Path parameters that are no text once percent-decoded, through the whole HTTP surface.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/app/lib.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server {
namespace {

using testing::TestServer;

struct PathCase {
    const char* what;
    std::string method;
    std::string target;
    bool signed_in;
    unsigned status;
    std::string body;  // empty: only the status is checked
};

const std::string kUnreadable = R"({"code":"invalid_input","message":"ungültiger Pfad"})";
const std::string kBadId = R"({"code":"invalid_input","message":"ungültige ID im Pfad"})";

TEST(PathText, ParameterThatIsNoUtf8IsRefusedBeforeTheHandler) {
    AppState::Init init;
    init.community = core::Community::seeded("Test", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    TestServer server{app_router(), AppState::create(std::move(init))};
    const std::string reaction = "/api/v1/channels/4/messages/1/reactions/";
    const std::vector<PathCase> cases = {
        {"lone byte above ASCII", "GET", "/invite/%FF", false, 400, kUnreadable},
        {"sequence cut off at the end", "GET", "/invite/ABCDEFGHJ%C3", false, 400, kUnreadable},
        {"overlong slash", "GET", "/invite/%C0%AFABCDEFGH", false, 400, kUnreadable},
        {"surrogate", "GET", "/invite/ABCDEFGHJ%ED%A0%80", false, 400, kUnreadable},
        // Text reaches the page, which judges the code itself.
        {"two-byte letter", "GET", "/invite/ABCDEFGHJ%C3%A4", false, 404, {}},
        {"well-formed code", "GET", "/invite/ABCDEFGHJK", false, 200, {}},
        // Sign-in still comes first, and the emoji never reaches the reaction rules.
        {"reaction, not signed in", "PUT", reaction + "%FF", false, 401, {}},
        {"reaction, signed in", "PUT", reaction + "%F0%9F%98", true, 400, kUnreadable},
        {"reaction with a text emoji reaches the handler", "PUT", reaction + "%F0%9F%98%80", true, 404, {}},
        // Routes with a numeric id keep the id reader's answer.
        {"id route", "DELETE", "/api/v1/roles/%FF", true, 400, kBadId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.signed_in) headers.emplace_back("Authorization", "Bearer " + std::string{TestServer::kToken});
        auto reply = server.send(c.method, c.target, std::move(headers));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply->body, c.body);
            EXPECT_EQ(reply->content_type, "application/json");
        }
    }
}

}  // namespace
}  // namespace corvane::server
