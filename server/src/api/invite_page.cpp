#include "server/src/api/invite_page.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/invite_code.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::invite_page {
namespace {

constexpr std::size_t kMaxHostBytes = 255;

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
)";

constexpr std::string_view kStyle = R"(<style>
:root{color-scheme:light dark;--bg:#f6f5f2;--fg:#1c1b19;--muted:#5d5a54;--accent:#3d5a80}
@media (prefers-color-scheme:dark){:root{--bg:#161514;--fg:#ecebe8;--muted:#a8a49c;--accent:#8fb3de}}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,sans-serif}
main{max-width:32rem;padding:2rem 1rem}
h1{font-size:1.4rem;margin:0 0 1rem}
.button{display:inline-block;padding:.6rem 1.1rem;border-radius:.5rem;background:var(--accent);color:var(--bg);text-decoration:none;font-weight:600}
.hint,.code{color:var(--muted);font-size:.9rem}
code{overflow-wrap:anywhere}
</style>
</head>
<body>
<main>
<h1>Corvane</h1>
)";

constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

// Slash, "@", quotes, spaces and percent signs are all refused, so a Host value can neither add
// path segments to the link nor leave its href attribute.
bool is_host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

// Every inserted value is escaped already.
std::string page(std::string_view name, const std::optional<std::string>& link) {
    std::string out;
    // Only a capacity guess: the name is written three times and the link twice, each possibly
    // grown by escaping, and a low guess just costs reallocations.
    out.reserve(2048 + 6 * name.size() + (link ? 2 * link->size() : 0));
    out += kHead;
    out += "<title>Einladung zu ";
    out += name;
    out += "</title>\n";
    out += kStyle;
    if (link) {
        out += "<p>Du wurdest zu <strong>";
        out += name;
        out += "</strong> auf Corvane eingeladen.<br><span lang=\"en\">You have been invited to <strong>";
        out += name;
        out += "</strong> on Corvane.</span></p>\n";
        out += "<p><a class=\"button\" href=\"";
        out += *link;
        out += "\">In Corvane öffnen · <span lang=\"en\">Open in Corvane</span></a></p>\n";
        out += "<p class=\"hint\">Noch kein Corvane? Installiere den Desktop-Client und öffne diesen Link erneut, oder "
               "füge ihn im Client unter „Instanz hinzufügen“ ein.<br><span lang=\"en\">No Corvane yet? Install the "
               "desktop client and open this link again, or paste it under “Add instance”.</span></p>\n";
        out += "<p class=\"code\"><code>";
        out += *link;
        out += "</code></p>\n";
    } else {
        out += "<p>Dieser Einladungslink zu <strong>";
        out += name;
        out += "</strong> ist nicht lesbar.<br><span lang=\"en\">This invite link to <strong>";
        out += name;
        out += "</strong> is malformed.</span></p>\n";
    }
    out += kTail;
    return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool is_acceptable_host(std::string_view host) {
    // An empty value, one over 255 bytes, or one with any byte outside is_host_byte is refused;
    // e.g. "host-1:8443" and "[::1]:8080" pass, "a b" does not.
    return !host.empty() && host.size() <= kMaxHostBytes && std::all_of(host.begin(), host.end(), is_host_byte);
}

Reply invite_page(AppState& state, Frame& frame) {
    const std::string_view path_code = frame.param("code").value_or("");
    std::string name;
    {
        // Only the copy happens under the lock, not the building of the page.
        std::scoped_lock lock{state.community_mutex};
        name = state.community.name;
    }
    const auto code = core::normalize_invite_code(path_code);
    const auto host = frame.headers.find("host");
    std::optional<std::string> link;
    // The whole link is escaped once here; host and code are not escaped separately beforehand.
    if (code && host && is_acceptable_host(*host)) link = html_escape("corvane://join/" + std::string{*host} + "/" + *code);

    Answer answer;
    // A malformed code and an unusable Host both give 404, yet the body is still the full page
    // carrying the unreadable-link notice.
    answer.status = link ? 200 : 404;
    answer.content_type = "text/html; charset=utf-8";
    // Inline styles are the only thing allowed, matching the single style element in kStyle;
    // nothing else may load.
    answer.headers = {{"cache-control", "no-store"},
                      {"referrer-policy", "no-referrer"},
                      {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'"}};
    answer.body = page(html_escape(name), link);
    return answer;
}

}  // namespace corvane::server::api::invite_page
