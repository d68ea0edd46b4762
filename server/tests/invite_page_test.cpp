// The invitation landing page, served by the top-level router.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/api/invite_page.hpp"
#include "server/src/app/lib.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/log_capture.hpp"

namespace corvane::server {
namespace {

using api::invite_page::html_escape;
using api::invite_page::is_acceptable_host;
using testing::HttpReply;
using testing::TestServer;

// Contains all five characters html_escape rewrites, so each replacement shows up in the page.
constexpr std::string_view kName = R"(Tom & Jerry's <"Bude">)";
// The apostrophe becomes the numeric reference &#39;.
constexpr std::string_view kEscapedName = "Tom &amp; Jerry&#39;s &lt;&quot;Bude&quot;&gt;";

std::shared_ptr<AppState> named_state(std::string name) {
    AppState::Init init;
    init.community = core::Community::seeded(std::move(name), core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    return AppState::create(std::move(init));
}

// A GET with exactly the given Host lines (none when empty).
HttpReply get_page(TestServer& server, std::string_view target, const std::vector<std::string>& hosts) {
    // The request is written by hand so a test controls exactly which Host lines are sent,
    // including none at all or an empty one.
    std::string text = "GET " + std::string{target} + " HTTP/1.1\r\n";
    for (const auto& host : hosts) text += "Host: " + host + "\r\n";
    text += "Connection: close\r\n\r\n";
    auto reply = server.raw(text);
    EXPECT_TRUE(reply.has_value()) << target;
    // When no reply arrives, the test is marked failed and a default HttpReply is returned, so the
    // caller's own checks fail too.
    return reply.value_or(HttpReply{});
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(InvitePage, EscapesTheFiveCharactersAndKeepsEverythingElse) {
    EXPECT_EQ(html_escape(""), "");
    EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    // Non-ASCII UTF-8 passes through byte for byte; only '&' is rewritten here.
    EXPECT_EQ(html_escape("Grüße „🙂“ &&"), "Grüße „🙂“ &amp;&amp;");
}

TEST(InvitePage, AcceptsOnlyPlainHostsOfAtMost255Bytes) {
    struct Case {
        std::string host;
        bool ok;
    };
    // The 255-byte limit is inclusive. A bracketed IPv6 address with a port is accepted, while
    // underscore, whitespace, '/', '@', '"' and non-ASCII letters are refused.
    const std::vector<Case> cases = {
        {"127.0.0.1:8640", true}, {"[::1]:8640", true}, {"chat.example.org", true}, {"Host-1.a", true},
        {std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {"", false}, {"a_b", false},
        {"a b", false}, {"a\tb", false}, {"a/b", false}, {"a@b", false}, {"bücher.de", false}, {"a\"b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_acceptable_host(c.host), c.ok);
    }
}

TEST(InvitePage, WellFormedCodeAndHostGiveTheInvitationPage) {
    TestServer server{app_router(), named_state(std::string{kName})};
    // When two Host lines are sent, the first one appears in the link.
    auto reply = get_page(server, "/invite/abcd-efgh-jk", {"127.0.0.1:8640", "other.example"});
    EXPECT_EQ(reply.status, 200u);
    // The code abcd-efgh-jk is shown in uppercase with its dashes removed.
    const std::string link = "corvane://join/127.0.0.1:8640/ABCDEFGHJK";
    const std::string name{kEscapedName};
    const std::string expected =
        "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex\">\n<title>Einladung zu " + name + "</title>\n";
    EXPECT_TRUE(reply.body.starts_with(expected)) << reply.body;
    const std::string block =
        "<main>\n<h1>Corvane</h1>\n"
        "<p>Du wurdest zu <strong>" + name + "</strong> auf Corvane eingeladen.<br><span lang=\"en\">You have been "
        "invited to <strong>" + name + "</strong> on Corvane.</span></p>\n"
        "<p><a class=\"button\" href=\"" + link + "\">In Corvane öffnen · <span lang=\"en\">Open in Corvane</span></a></p>\n"
        "<p class=\"hint\">Noch kein Corvane? Installiere den Desktop-Client und öffne diesen Link erneut, oder füge "
        "ihn im Client unter „Instanz hinzufügen“ ein.<br><span lang=\"en\">No Corvane yet? Install the desktop client "
        "and open this link again, or paste it under “Add instance”.</span></p>\n"
        "<p class=\"code\"><code>" + link + "</code></p>\n</main>\n</body>\n</html>\n";
    EXPECT_TRUE(reply.body.ends_with(block)) << reply.body;
    // The raw name never appears. The escaped name appears exactly three times: in the title and
    // in the two strong elements.
    EXPECT_EQ(count(reply.body, std::string{kName}), 0u);
    EXPECT_EQ(count(reply.body, name), 3u);
    // Style rules are only searched for as substrings, so neither their order nor other rules in
    // the stylesheet matter.
    for (auto rule : {":root{color-scheme:light dark;--bg:#f6f5f2;--fg:#1c1b19;--muted:#5d5a54;--accent:#3d5a80}",
                      "@media (prefers-color-scheme:dark){:root{--bg:#161514;--fg:#ecebe8;--muted:#a8a49c;"
                      "--accent:#8fb3de}}",
                      ".hint,.code{color:var(--muted);font-size:.9rem}", "code{overflow-wrap:anywhere}"}) {
        EXPECT_NE(reply.body.find(rule), std::string::npos) << rule;
    }
}

TEST(InvitePage, MalformedCodeOrHostGiveTheUnreadablePageWithTheSameHeaders) {
    TestServer server{app_router(), named_state(std::string{kName})};
    const std::string unreadable = "<main>\n<h1>Corvane</h1>\n<p>Dieser Einladungslink zu <strong>" +
                                   std::string{kEscapedName} + "</strong> ist nicht lesbar.<br><span lang=\"en\">This "
                                   "invite link to <strong>" + std::string{kEscapedName} +
                                   "</strong> is malformed.</span></p>\n</main>\n</body>\n</html>\n";
    struct Case {
        std::string target;
        std::vector<std::string> hosts;
        unsigned status;
    };
    // The first three cases are readable codes that must still send the same four headers. The
    // others fail on code length (9 or 11), on a U, on markup, or on a Host line that is absent,
    // empty, 256 bytes long, contains an underscore, or contains markup.
    const std::vector<Case> cases = {
        {"/invite/ABCDEFGHJK", {"localhost"}, 200},
        {"/invite/ilo0-ABCD-EF", {"localhost"}, 200},  // I, L and O read as 1, 1 and 0
        {"/invite/ABCD%20EFGH%2DJK", {"localhost"}, 200},
        {"/invite/ABCDEFGHJ", {"localhost"}, 404},
        {"/invite/ABCDEFGHJKM", {"localhost"}, 404},
        {"/invite/ABCDEFGHJU", {"localhost"}, 404},
        {"/invite/%3Cscript%3E", {"localhost"}, 404},
        {"/invite/ABCDEFGHJK", {}, 404},
        {"/invite/ABCDEFGHJK", {""}, 404},
        {"/invite/ABCDEFGHJK", {std::string(256, 'h')}, 404},
        {"/invite/ABCDEFGHJK", {"my_host"}, 404},
        {"/invite/ABCDEFGHJK", {"\"><img src=x>"}, 404},
    };
    for (const auto& c : cases) {
        // Only the first Host line goes into the trace label.
        SCOPED_TRACE(c.target + " " + (c.hosts.empty() ? "(no host)" : c.hosts.front()));
        auto reply = get_page(server, c.target, c.hosts);
        EXPECT_EQ(reply.status, c.status);
        // Only the first four headers are compared, in order. The min keeps a reply with fewer
        // headers from reading past the end, so the comparison fails instead.
        const std::vector<std::pair<std::string, std::string>> first_four(
            reply.headers.begin(), reply.headers.begin() + std::min<std::size_t>(4, reply.headers.size()));
        EXPECT_EQ(first_four, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "text/html; charset=utf-8"},
                                  {"cache-control", "no-store"},
                                  {"referrer-policy", "no-referrer"},
                                  {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'"}}));
        // The unreadable page must carry no join link at all.
        if (c.status == 404) {
            EXPECT_TRUE(reply.body.ends_with(unreadable)) << reply.body;
            EXPECT_EQ(reply.body.find("corvane://"), std::string::npos);
        }
    }
}

// The log shows only the route template, never the code in either letter case. The join-failure
// tracker stays empty, so page views never count toward the five-failure block.
TEST(InvitePage, NeverLooksTheCodeUpLogsItOrCountsAFailure) {
    auto state = named_state("Werkstatt");
    TestServer server{app_router(), state};
    testing::LogCapture log;
    EXPECT_EQ(get_page(server, "/invite/ZYXW-VTSR-QP", {"h"}).status, 200u);
    EXPECT_EQ(get_page(server, "/invite/ZYXWVTSRQ", {"h"}).status, 404u);
    const auto text = log.text();
    EXPECT_NE(text.find("GET /invite/{code} → 200"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /invite/{code} → 404"), std::string::npos) << text;
    for (auto part : {"ZYXW", "zyxw"}) EXPECT_EQ(text.find(part), std::string::npos) << text;
    // data_mutex guards state->data and has to be held while reading the tracker.
    std::scoped_lock lock{state->data_mutex};
    EXPECT_EQ(state->data.join_failures.tracked_addresses(), 0u);
}

}  // namespace
}  // namespace corvane::server
