#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::server {

// An IP address as the configuration holds it. Kept free of Asio so that every module
// that reads the configuration does not pay for the networking headers.
struct IpAddr {
    enum class Family : std::uint8_t { v4, v6 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // v4 uses the first four
    std::uint32_t scope_id = 0;             // v6 only, and only inside a socket address

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted decimal IPv4 or IPv6 text; no brackets, port, scope or prefix length.
    static std::optional<IpAddr> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // "a.b.c.d:port" or "[v6]:port" with an optional numeric scope ("[fe80::1%2]:port").
    // Host names are refused on purpose: nothing is looked up at start.
    static std::optional<SocketAddr> parse(std::string_view text);
    // IPv4 dotted, IPv6 in brackets, then a colon and the port.
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// The same enumeration as the community's setting, so a new instance takes it over as is.
using core::JoinPolicy;
std::string_view join_policy_name(JoinPolicy policy);
std::optional<JoinPolicy> parse_join_policy(std::string_view name);

struct GatewayConfig {
    std::uint32_t heartbeat_interval_ms = 30000;
    friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

struct VoiceConfig {
    bool enabled = true;
    SocketAddr bind{IpAddr::v4(127, 0, 0, 1), 8641};
    std::optional<std::string> public_addr;  // announced as written, never parsed
    friend bool operator==(const VoiceConfig&, const VoiceConfig&) = default;
};

// Accepted so that older files still load; this build sends nothing anywhere.
struct TelemetryConfig {
    bool enabled = false;
    std::optional<std::string> endpoint;
    friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct ConfigError {
    enum class Kind : std::uint8_t { read, parse, env };
    Kind kind = Kind::read;
    std::string path;     // read: the file as shown to the operator
    std::string message;  // read: the I/O error's text; parse: the TOML reader's message
    std::string var;      // env: the variable's name
    std::string value;    // env: its whole value as read

    std::string to_string() const;
};

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct Config {
    SocketAddr bind{IpAddr::v4(127, 0, 0, 1), 8640};
    std::string name = "Corvane";
    std::optional<JoinPolicy> join_policy;
    std::optional<bool> registration;  // deprecated, only read for a new instance
    std::filesystem::path data_dir = "data";
    std::optional<std::filesystem::path> setup_token_file;
    std::vector<IpAddr> trusted_proxies;
    std::optional<std::string> log_level;
    GatewayConfig gateway;
    VoiceConfig voice;
    TelemetryConfig telemetry;

    // The file (when a path is given) or the defaults, then the CORVANE_ overrides.
    static core::Result<Config, ConfigError> load(const std::optional<std::filesystem::path>& path);
    static core::Result<Config, ConfigError> load(const std::optional<std::filesystem::path>& path,
                                                  const EnvLookup& env);
    // Reads a TOML document; no environment is applied.
    static core::Result<Config, ConfigError> from_toml(std::string_view text);

    std::string log_filter() const;
    // The join policy a newly created instance starts with.
    JoinPolicy new_instance_join_policy() const;

    friend bool operator==(const Config&, const Config&) = default;
};

// Comma-separated IP addresses; blanks around items and empty items are skipped.
std::optional<std::vector<IpAddr>> parse_trusted_proxies(std::string_view text);

// Strips white space in the Unicode sense from both ends.
std::string_view trim_unicode(std::string_view text);

// Shows bytes from the operating system (paths, arguments) as UTF-8, replacing what is not.
std::string display_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvane::server
