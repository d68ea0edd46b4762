// The landing page as a real browser renders it, served by the real binary.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Installed by scripts/install-deps.sh (Debian package chromium-headless-shell).
constexpr std::string_view kBrowser = "/usr/bin/chromium-headless-shell";
// A community name that would create an img element running script if the page inserted it as
// markup rather than as text.
constexpr std::string_view kMarkup = "<img src=x onerror=alert(1)>";

// Counts non-overlapping matches because each search resumes past the previous match: "aaaa" with
// part "aa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The name of every start tag in a serialised document.
std::set<std::string> element_names(const std::string& html) {
    std::set<std::string> names;
    for (auto at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        auto end = at + 1;
        while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
        if (end > at + 1) names.insert(html.substr(at + 1, end - at - 1));
    }
    return names;
}

// The DOM after parsing and running the page, as the browser serialises it.
std::string rendered_dom(const TempDir& dir, const std::string& url) {
    // The profile directory and HOME both lie inside the temporary directory. The virtual time
    // budget lets page scripts run for up to 2000 ms of virtual time before --dump-dom prints the
    // serialised DOM to stdout.
    ChildProcess browser{std::string{kBrowser},
                         {"--no-sandbox", "--headless", "--disable-gpu", "--no-proxy-server",
                          "--user-data-dir=" + (dir / "browser").string(), "--virtual-time-budget=2000", "--dump-dom",
                          url},
                         {{"HOME", dir.path().string()}}};
    // A nonzero exit is reported together with stderr, but whatever DOM was printed is still
    // returned so later failures can show it.
    const auto exit_code = browser.wait(std::chrono::seconds(90));
    EXPECT_EQ(exit_code, 0) << browser.err();
    return browser.out();
}

TEST(InvitePageInBrowser, CommunityNameWithMarkupRendersAsTextAndTheJoinLinkIsExact) {
    ASSERT_TRUE(std::filesystem::exists(kBrowser))
        << kBrowser << " is missing: run scripts/install-deps.sh (it installs chromium-headless-shell)";
    TempDir dir;
    // The raw markup is written as the community name inside a TOML string.
    const auto config = dir.write("corvane.toml", "name = \"" + std::string{kMarkup} + "\"\n");
    // Port 0 lets the system pick free ports; the HTTP port actually used is read back from
    // stdout.
    ChildProcess server{testing::server_binary(),
                        {config.string()},
                        {{"CORVANE_BIND", "127.0.0.1:0"},
                         {"CORVANE_DATA_DIR", (dir / "data").string()},
                         {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
                         {"NO_COLOR", "1"}}};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    const int port = testing::listening_port(server.out());
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);

    // The code is sent in lowercase with dashes; the expected link carries it in uppercase with no
    // dashes, together with the exact host the browser used.
    const std::string dom = rendered_dom(dir, "http://" + host + "/invite/abcd-efgh-jk");
    const std::string as_text = "&lt;img src=x onerror=alert(1)&gt;";
    EXPECT_NE(dom.find("<title>Einladung zu " + as_text + "</title>"), std::string::npos) << dom;
    // The name appears twice in the body, once in the German sentence and once in the English one.
    EXPECT_EQ(count(dom, "<strong>" + as_text + "</strong>"), 2u) << dom;
    const std::string link = "corvane://join/" + host + "/ABCDEFGHJK";
    EXPECT_EQ(count(dom, "<a class=\"button\" href=\"" + link + "\">"), 1u) << dom;
    EXPECT_EQ(count(dom, "<code>" + link + "</code>"), 1u) << dom;

    // Only the page's own elements exist: nothing was injected.
    const std::set<std::string> own = {"html", "head", "meta", "title", "style", "body", "main",
                                       "h1",   "p",    "strong", "br",  "span",  "a",    "code"};
    const std::set<std::string> seen = element_names(dom);
    // Every start tag in the rendered DOM must be one the page itself produces.
    for (const auto& name : seen) EXPECT_TRUE(own.contains(name)) << "unexpected element <" << name << ">\n" << dom;
    EXPECT_TRUE(seen.contains("strong")) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos);

    // The page for a malformed code shows the name as text as well.
    const std::string unreadable = rendered_dom(dir, "http://" + host + "/invite/nope");
    EXPECT_EQ(count(unreadable, "<strong>" + as_text + "</strong>"), 2u) << unreadable;
    EXPECT_EQ(unreadable.find("<img"), std::string::npos);
    EXPECT_EQ(unreadable.find("corvane://"), std::string::npos);

    // The server must shut down on SIGTERM and exit with status 0.
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::server
