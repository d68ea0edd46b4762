#pragma once

#include <string>
#include <string_view>

#include "server/src/api/mod.hpp"

// The page a browser shows for an invitation link: it hands the code to the installed client.
// It checks only the form of the code, so it tells nobody whether an invitation exists.
namespace corvane::server::api::invite_page {

// Text safe inside HTML elements and quoted attributes: & < > " ' become entities.
std::string html_escape(std::string_view text);

// Whether a Host value may go into the client link: 1 to 255 bytes of letters, digits and
// "-.:[]" (names, IPv4 and bracketed IPv6 addresses, each with an optional port).
bool is_acceptable_host(std::string_view host);

// GET /invite/{code}: 200 with the invitation page, or 404 with the page saying the link is
// not readable.
Reply invite_page(AppState& state, Frame& frame);

}  // namespace corvane::server::api::invite_page
