/*
 * Builds the server configuration from an optional TOML file, then applies CORVANE_* environment
 * variables, which replace file values. Config::from_toml parses the text with toml++ and hands
 * the tree to Mapper, which checks each table for unknown keys, converts each value and reports
 * the first fault with a snippet of its line. Helpers parse IP and socket addresses, ports and
 * join policies, trim ASCII and Unicode blanks, and check or repair UTF-8 for file contents,
 * environment values and displayed paths. Every failure is a ConfigError whose to_string picks its
 * text by kind.
 */
#include "server/src/base/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace corvane::server {

namespace {

using core::Err;
using core::Result;

// Allowed keys per table. check_keys refuses any other key and lists these in its message, so a
// key that map reads must also appear here.
constexpr std::string_view kTopKeys[] = {"bind",     "name",         "join_policy",     "registration",
                                         "data_dir", "setup_token_file", "trusted_proxies", "log_level",
                                         "gateway",  "voice",        "telemetry"};
constexpr std::string_view kGatewayKeys[] = {"heartbeat_interval_ms"};
constexpr std::string_view kVoiceKeys[] = {"enabled", "bind", "public_addr"};
constexpr std::string_view kTelemetryKeys[] = {"enabled", "endpoint"};

// Exactly the six ASCII whitespace characters; no locale is consulted.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// ASCII blanks plus the multi-byte spaces that a copied value may carry (no-break
// space, ideographic space and their kin).
std::string_view trim_unicode(std::string_view s) {
    // Byte length of the blank at the front, or 0 if there is none: 1 for ASCII, 2 for the C2-led
    // forms, 3 for the listed three-byte forms.
    auto space_at_front = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        auto c = static_cast<unsigned char>(t[0]);
        if (is_blank(t[0])) return 1;
        if (c == 0xC2 && t.size() >= 2 && (static_cast<unsigned char>(t[1]) == 0x85 ||
                                           static_cast<unsigned char>(t[1]) == 0xA0))
            return 2;
        if (t.size() >= 3) {
            auto b1 = static_cast<unsigned char>(t[1]);
            auto b2 = static_cast<unsigned char>(t[2]);
            if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
            if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
                return 3;                                                          // U+2000..200A, 2028, 2029, 202F
            if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
            if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
        }
        return 0;
    };
    // Tries tails of 1, 2 and 3 bytes and accepts one only if it is wholly a blank. For "x"
    // followed by E3 80 80, the 1- and 2-byte tails start with a continuation byte and give 0, and
    // the 3-byte tail matches, so 3 bytes are removed.
    auto space_at_back = [&](std::string_view t) -> std::size_t {
        for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
            auto tail = t.substr(t.size() - n);
            if (space_at_front(tail) == n) return n;
        }
        return 0;
    };
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    while (auto n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

namespace {

// Renders keys in backticks joined by ", ", e.g. `enabled`, `endpoint`.
std::string list_keys(std::span<const std::string_view> keys) {
    std::string out;
    for (auto key : keys) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", key);
    }
    return out;
}

// The TOML reader's message: where the fault is, the line itself, and what is wrong.
std::string located_message(std::string_view text, const toml::source_position& at, std::string_view what) {
    std::string_view line_text;
    std::size_t line_no = 1;
    std::size_t start = 0;
    // Walks to the start of the reported 1-based line. If the text has fewer lines, line_no stops
    // short and the snippet line stays empty.
    for (std::size_t i = 0; i < text.size() && line_no < at.line; ++i) {
        if (text[i] == '\n') {
            ++line_no;
            start = i + 1;
        }
    }
    if (line_no == at.line && start <= text.size()) {
        line_text = text.substr(start);
        line_text = line_text.substr(0, line_text.find('\n'));
        // A CRLF line loses its carriage return so that it does not end up inside the printed
        // snippet.
        if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    }
    auto number = std::to_string(at.line);
    std::string gutter(number.size(), ' ');
    std::string caret(at.column > 0 ? at.column - 1 : 0, ' ');
    return fmt::format("Zeile {}, Spalte {}\n{} |\n{} | {}\n{} | {}^\n{}", at.line, at.column, gutter, number, line_text,
                       gutter, caret, what);
}

// Converts a parsed TOML tree into Config fields, keeping the source text only to quote the faulty
// line. Each method stops at the first fault and returns it. A key absent from the document leaves
// its Config field untouched.
struct Mapper {
    std::string_view text;

    // Parse-kind error whose message quotes the line at the start of the region; path, var and
    // value stay empty.
    ConfigError fail(const toml::source_region& at, std::string_view what) const {
        return ConfigError{ConfigError::Kind::parse, {}, located_message(text, at.begin, what), {}, {}};
    }

    // A misspelt key must never be silently ignored; the first one in the document is named.
    std::optional<ConfigError> check_keys(const toml::table& table, std::span<const std::string_view> allowed,
                                          std::string_view table_name) const {
        const toml::key* first = nullptr;
        for (const auto& [key, node] : table) {
            (void)node;
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            // The table's iteration order is not relied on: the unknown key with the earliest
            // source position is kept, so the message names the first one in the file.
            if (!first || key.source().begin < first->source().begin) first = &key;
        }
        if (!first) return std::nullopt;
        auto place = table_name.empty() ? std::string{} : fmt::format(" in der Tabelle `{}`", table_name);
        return fail(first->source(), fmt::format("unbekannter Schlüssel `{}`{}, erwartet wird einer von {}",
                                                 first->str(), place, list_keys(allowed)));
    }

    ConfigError type_error(const toml::node& node, std::string_view key, std::string_view expected) const {
        return fail(node.source(), fmt::format("ungültiger Typ für `{}`: erwartet {}", key, expected));
    }

    Result<std::string, ConfigError> string(const toml::node& node, std::string_view key) const {
        auto* s = node.as_string();
        if (!s) return Err{type_error(node, key, "eine Zeichenkette")};
        return s->get();
    }

    Result<bool, ConfigError> boolean(const toml::node& node, std::string_view key) const {
        auto* b = node.as_boolean();
        if (!b) return Err{type_error(node, key, "einen Wahrheitswert")};
        return b->get();
    }

    // A non-string gets the type error from string(); a string that is not an address gets its own
    // message with example forms.
    Result<SocketAddr, ConfigError> socket_addr(const toml::node& node, std::string_view key) const {
        auto s = string(node, key);
        if (!s) return Err{s.error()};
        auto addr = SocketAddr::parse(*s);
        if (!addr) {
            return Err{fail(node.source(), fmt::format("ungültige Socket-Adresse für `{}`: \"{}\" (erwartet IP-Adresse "
                                                       "und Port, etwa 127.0.0.1:8640 oder [::1]:8640)",
                                                       key, *s))};
        }
        return *addr;
    }

    // Reports through the out-parameter so the caller can test the pointer and return the error.
    // error is written only on failure.
    const toml::table* table(const toml::node& node, std::string_view key, ConfigError& error) const {
        auto* t = node.as_table();
        if (!t) error = type_error(node, key, "eine Tabelle");
        return t;
    }

    std::optional<ConfigError> map_gateway(const toml::table& t, GatewayConfig& out) const {
        if (auto e = check_keys(t, kGatewayKeys, "gateway")) return e;
        if (auto* node = t.get("heartbeat_interval_ms")) {
            auto* i = node->as_integer();
            if (!i) return type_error(*node, "heartbeat_interval_ms", "eine ganze Zahl");
            auto v = i->get();
            // The accepted range is exactly that of std::uint32_t, so the cast below cannot wrap;
            // 5000000000 is refused with its position.
            if (v < 0 || v > 4294967295LL) {
                return fail(node->source(), fmt::format("Wert {} für `heartbeat_interval_ms` liegt außerhalb von 0 "
                                                        "bis 4294967295",
                                                        v));
            }
            out.heartbeat_interval_ms = static_cast<std::uint32_t>(v);
        }
        return std::nullopt;
    }

    std::optional<ConfigError> map_voice(const toml::table& t, VoiceConfig& out) const {
        if (auto e = check_keys(t, kVoiceKeys, "voice")) return e;
        if (auto* node = t.get("enabled")) {
            auto v = boolean(*node, "enabled");
            if (!v) return v.error();
            out.enabled = *v;
        }
        if (auto* node = t.get("bind")) {
            auto v = socket_addr(*node, "bind");
            if (!v) return v.error();
            out.bind = *v;
        }
        if (auto* node = t.get("public_addr")) {
            auto v = string(*node, "public_addr");
            if (!v) return v.error();
            out.public_addr = std::move(*v);
        }
        return std::nullopt;
    }

    std::optional<ConfigError> map_telemetry(const toml::table& t, TelemetryConfig& out) const {
        if (auto e = check_keys(t, kTelemetryKeys, "telemetry")) return e;
        if (auto* node = t.get("enabled")) {
            auto v = boolean(*node, "enabled");
            if (!v) return v.error();
            out.enabled = *v;
        }
        if (auto* node = t.get("endpoint")) {
            auto v = string(*node, "endpoint");
            if (!v) return v.error();
            out.endpoint = std::move(*v);
        }
        return std::nullopt;
    }

    // Root keys are checked first, then scalars, then the sub-tables. So a type fault in `bind` is
    // reported ahead of an unknown key inside `[voice]`, even when it comes later in the file.
    std::optional<ConfigError> map(const toml::table& root, Config& out) const {
        if (auto e = check_keys(root, kTopKeys, "")) return e;
        if (auto* node = root.get("bind")) {
            auto v = socket_addr(*node, "bind");
            if (!v) return v.error();
            out.bind = *v;
        }
        if (auto* node = root.get("name")) {
            auto v = string(*node, "name");
            if (!v) return v.error();
            out.name = std::move(*v);
        }
        if (auto* node = root.get("join_policy")) {
            auto v = string(*node, "join_policy");
            if (!v) return v.error();
            auto policy = parse_join_policy(*v);
            if (!policy) {
                return fail(node->source(), fmt::format("unbekannte join_policy \"{}\", erwartet wird einer von "
                                                        "`invite`, `password`, `open`",
                                                        *v));
            }
            out.join_policy = *policy;
        }
        if (auto* node = root.get("registration")) {
            auto v = boolean(*node, "registration");
            if (!v) return v.error();
            out.registration = *v;
        }
        if (auto* node = root.get("data_dir")) {
            auto v = string(*node, "data_dir");
            if (!v) return v.error();
            out.data_dir = std::filesystem::path{std::move(*v)};
        }
        if (auto* node = root.get("setup_token_file")) {
            auto v = string(*node, "setup_token_file");
            if (!v) return v.error();
            out.setup_token_file = std::filesystem::path{std::move(*v)};
        }
        if (auto* node = root.get("trusted_proxies")) {
            auto* list = node->as_array();
            if (!list) return type_error(*node, "trusted_proxies", "eine Liste von IP-Adressen");
            // Each entry must be a string holding a plain IP address, and the first bad one stops
            // the mapping. Good entries are appended to the list.
            for (const auto& item : *list) {
                auto v = string(item, "trusted_proxies");
                if (!v) return v.error();
                auto ip = IpAddr::parse(*v);
                if (!ip) {
                    return fail(item.source(), fmt::format("ungültige IP-Adresse in `trusted_proxies`: \"{}\"", *v));
                }
                out.trusted_proxies.push_back(*ip);
            }
        }
        if (auto* node = root.get("log_level")) {
            auto v = string(*node, "log_level");
            if (!v) return v.error();
            // Stored untrimmed; Config::log_filter trims it when the filter is built.
            out.log_level = std::move(*v);
        }
        ConfigError error;
        if (auto* node = root.get("gateway")) {
            auto* t = table(*node, "gateway", error);
            if (!t) return error;
            if (auto e = map_gateway(*t, out.gateway)) return e;
        }
        if (auto* node = root.get("voice")) {
            auto* t = table(*node, "voice", error);
            if (!t) return error;
            if (auto e = map_voice(*t, out.voice)) return e;
        }
        if (auto* node = root.get("telemetry")) {
            auto* t = table(*node, "telemetry", error);
            if (!t) return error;
            if (auto e = map_telemetry(*t, out.telemetry)) return e;
        }
        return std::nullopt;
    }
};

// Reads the whole file as bytes and requires valid UTF-8. Each failure becomes a read-kind
// ConfigError carrying the path, passed through display_lossy.
Result<std::string, ConfigError> read_file(const std::filesystem::path& path) {
    auto read_error = [&](const std::string& message) {
        return ConfigError{ConfigError::Kind::read, display_lossy(path.native()), message, {}, {}};
    };
    std::ifstream in(path, std::ios::binary);
    // The errno left by the failed open is turned into its system message text.
    if (!in) return Err{read_error(std::error_code(errno, std::generic_category()).message())};
    std::error_code ec;
    // Checked after opening, with its own message, because the open alone does not refuse a
    // directory. An error from the check itself is absorbed by ec.
    if (std::filesystem::is_directory(path, ec)) return Err{read_error("Is a directory")};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Err{read_error(std::error_code(errno, std::generic_category()).message())};
    if (!is_valid_utf8(text)) return Err{read_error("stream did not contain valid UTF-8")};
    return text;
}

// Takes at most five characters, digits only (from_chars accepts no sign or blank), with a value
// of at most 65535. "8640" gives 8640 and "00080" gives 80; "70000" and "-1" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton wants a terminated string and accepts only plain dotted decimal for IPv4,
    // which is the form we want (no octal, no shortened forms).
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::string s{text};
    IpAddr ip;
    if (s.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        return ip;
    }
    ip.family = Family::v6;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
}

std::string IpAddr::to_string() const {
    // Zeroed so the buffer stays terminated; INET6_ADDRSTRLEN fits the longest text of either
    // family.
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

// Bracketed text is IPv6 with an optional numeric scope: "[fe80::1%2]:8640" gives scope 2 and port
// 8640. Other text splits at the last colon and must be IPv4, so "::1:8640" is refused because
// "::1" parses as IPv6, and "[::1]" with no port is refused too.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr addr;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        auto inner = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (auto percent = inner.find('%'); percent != std::string_view::npos) {
            auto digits = inner.substr(percent + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
            // The empty test refuses "[fe80::1%]:80", and a name instead of a number, such as
            // "%eth0", fails the parse.
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
            inner = inner.substr(0, percent);
        }
        auto ip = IpAddr::parse(inner);
        if (!ip || ip->family != IpAddr::Family::v6) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        addr.ip = *ip;
        addr.ip.scope_id = scope;
        addr.port = *port;
        return addr;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = IpAddr::parse(text.substr(0, colon));
    if (!ip || ip->family != IpAddr::Family::v4) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    addr.ip = *ip;
    addr.port = *port;
    return addr;
}

std::string SocketAddr::to_string() const {
    if (ip.family == IpAddr::Family::v4) return fmt::format("{}:{}", ip.to_string(), port);
    // The scope is printed only when nonzero, so "[fe80::1%0]:80" comes back as "[fe80::1]:80".
    if (ip.scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), ip.scope_id, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::string_view join_policy_name(JoinPolicy policy) {
    switch (policy) {
        case JoinPolicy::invite: return "invite";
        case JoinPolicy::password: return "password";
        case JoinPolicy::open: return "open";
    }
    // Reached only for a value outside the three enumerators.
    return "invite";
}

std::optional<JoinPolicy> parse_join_policy(std::string_view name) {
    if (name == "invite") return JoinPolicy::invite;
    if (name == "password") return JoinPolicy::password;
    if (name == "open") return JoinPolicy::open;
    return std::nullopt;
}

std::string ConfigError::to_string() const {
    switch (kind) {
        case Kind::read: return fmt::format("Konfigurationsdatei {} nicht lesbar: {}", path, message);
        case Kind::parse: return fmt::format("ungültige Konfiguration: {}", message);
        case Kind::env: return fmt::format("ungültiger Wert für {}: {}", var, value);
    }
    // Reached only for a kind outside the three enumerators.
    return message;
}

EnvLookup process_env() {
    // The variable is read anew on each call, so every lookup sees the environment as it is at
    // that moment.
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string{value};
    };
}

// A syntax fault from toml++ and a mapping fault from Mapper both become parse-kind errors in the
// same located snippet format.
Result<Config, ConfigError> Config::from_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Err{ConfigError{ConfigError::Kind::parse, {}, located_message(text, e.source().begin, e.description()),
                               {}, {}}};
    }
    Config config;
    // Mapping starts from a default Config, so keys absent from the file keep its defaults.
    if (auto error = Mapper{text}.map(root, config)) return Err{std::move(*error)};
    return config;
}

Result<Config, ConfigError> Config::load(const std::optional<std::filesystem::path>& path) {
    return load(path, process_env());
}

// The file is applied first and the environment second, so an environment value replaces the
// file's. With no path, a default Config is the base.
Result<Config, ConfigError> Config::load(const std::optional<std::filesystem::path>& path, const EnvLookup& env) {
    Config config;
    if (path) {
        auto text = read_file(*path);
        if (!text) return Err{std::move(text.error())};
        auto parsed = from_toml(*text);
        if (!parsed) return Err{std::move(parsed.error())};
        config = std::move(parsed.value());
    }

    // A variable whose value is not UTF-8 counts as unset, as if the operator had not set it.
    auto read = [&](const char* name) -> std::optional<std::string> {
        auto value = env(name);
        if (value && !is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
    // Any variable that does not parse stops loading and reports its name and raw value.
    auto refuse = [](const char* name, std::string value) {
        return Err{ConfigError{ConfigError::Kind::env, {}, {}, name, std::move(value)}};
    };

    if (auto v = read("CORVANE_BIND")) {
        auto addr = SocketAddr::parse(*v);
        if (!addr) return refuse("CORVANE_BIND", *v);
        config.bind = *addr;
    }
    if (auto v = read("CORVANE_DATA_DIR")) config.data_dir = std::filesystem::path{*v};
    if (auto v = read("CORVANE_SETUP_TOKEN_FILE")) config.setup_token_file = std::filesystem::path{*v};
    if (auto v = read("CORVANE_TRUSTED_PROXIES")) {
        // Comma-separated with empty pieces skipped. The result replaces the configured list
        // rather than extending it.
        auto list = parse_trusted_proxies(*v);
        if (!list) return refuse("CORVANE_TRUSTED_PROXIES", *v);
        config.trusted_proxies = std::move(*list);
    }
    if (auto v = read("CORVANE_VOICE_BIND")) {
        auto addr = SocketAddr::parse(*v);
        if (!addr) return refuse("CORVANE_VOICE_BIND", *v);
        config.voice.bind = *addr;
    }
    if (auto v = read("CORVANE_VOICE_PUBLIC_ADDR")) config.voice.public_addr = *v;
    if (auto v = read("CORVANE_LOG_LEVEL")) config.log_level = *v;
    if (auto v = read("CORVANE_TELEMETRY_ENABLED")) {
        // Only these four exact spellings are accepted; "TRUE", "yes" and " 1" are refused.
        if (*v == "1" || *v == "true") {
            config.telemetry.enabled = true;
        } else if (*v == "0" || *v == "false") {
            config.telemetry.enabled = false;
        } else {
            return refuse("CORVANE_TELEMETRY_ENABLED", *v);
        }
    }
    return config;
}

// Unset or blank gives "info". debug and trace raise only the three corvane targets and keep info
// for all others, so "debug" becomes
// "info,corvane_server=debug,corvane_sfu=debug,corvane_core=debug". Any other text is passed on
// trimmed, as a directive list for LogFilter.
std::string Config::log_filter() const {
    if (!log_level) return "info";
    auto level = trim_unicode(*log_level);
    if (level.empty()) return "info";
    if (level == "debug" || level == "trace") {
        return fmt::format("info,corvane_server={0},corvane_sfu={0},corvane_core={0}", level);
    }
    return std::string{level};
}

// An explicit join_policy wins. Otherwise registration = true picks open, and an unset or false
// registration picks invite.
JoinPolicy Config::new_instance_join_policy() const {
    if (join_policy) return *join_policy;
    if (registration.value_or(false)) return JoinPolicy::open;
    return JoinPolicy::invite;
}

std::optional<std::vector<IpAddr>> parse_trusted_proxies(std::string_view text) {
    std::vector<IpAddr> list;
    for (;;) {
        auto comma = text.find(',');
        auto piece = trim_unicode(text.substr(0, comma));
        if (!piece.empty()) {
            auto ip = IpAddr::parse(piece);
            if (!ip) return std::nullopt;
            list.push_back(*ip);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return list;
}

namespace {

// Length of the valid UTF-8 sequence at the front of s, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    // cont checks bounds, so a sequence cut off at the end of s counts as invalid instead of
    // reading past it.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // s must not be empty because b(0) is read unchecked; both callers loop only while bytes
    // remain.
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // C0 and C1 could only encode ASCII in two bytes, and 80–BF are continuation bytes, so these
    // leads are refused.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 is a UTF-16 surrogate; both are
        // refused.
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        // F4 90 80 80 would lie above U+10FFFF, and leads of F5 and above fall through to the
        // final return.
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = utf8_sequence(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Each byte that does not start a valid sequence becomes one U+FFFD, and the scan moves on by that
// single byte. So "a", FF, "b" becomes "a", U+FFFD, "b".
std::string display_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto n = utf8_sequence(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

}  // namespace corvane::server
