#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP pieces handlers see, free of the HTTP library so that handler headers stay light.
namespace corvane::server::net {

// Header names compare without regard to letter case, as HTTP wants.
bool header_name_equals(std::string_view a, std::string_view b);

// A request's header lines in the order received; views into the request, valid while it is served.
class Headers {
public:
    Headers() = default;
    explicit Headers(std::vector<std::pair<std::string_view, std::string_view>> lines) : lines_(std::move(lines)) {}

    // The first line of that name.
    std::optional<std::string_view> find(std::string_view name) const;
    // Every line of that name, in the order received.
    std::vector<std::string_view> all(std::string_view name) const;
    const std::vector<std::pair<std::string_view, std::string_view>>& lines() const { return lines_; }

private:
    std::vector<std::pair<std::string_view, std::string_view>> lines_;
};

// A response as handlers build it; the server adds framing headers (length, keep-alive).
struct Answer {
    std::uint16_t status = 200;
    std::string content_type;  // empty when there is no body
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers, e.g. of downloads

    static Answer json(std::string body, std::uint16_t status = 200) {
        return Answer{status, "application/json", std::move(body), {}};
    }
    static Answer no_content() { return Answer{204, {}, {}, {}}; }
    static Answer status_only(std::uint16_t status) { return Answer{status, {}, {}, {}}; }
};

}  // namespace corvane::server::net
