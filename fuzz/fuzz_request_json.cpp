// The record JSON reader as request handlers use it: records shaped like the API's request bodies
// (texts, optional and clearable members, numbers of every width, lists, maps, base64, colours,
// permission sets, emoji keys). Whatever the reader accepts must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/forms/message_json.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/json/json.hpp"

namespace {

// A registration body with two required texts and two optional ones. The defaulted equality lets
// the round trip compare a reread record member by member.
struct Registration {
    std::string username;
    std::string password;
    std::optional<std::string> invite;
    std::optional<std::string> setup_token;
    bool operator==(const Registration&) const = default;
};

// Optional integers of three widths and an optional bool exercise the reader's range check for
// each width. The pair list may be absent.
struct Settings {
    std::optional<std::string> name;
    std::optional<std::uint32_t> max_uses;
    std::optional<std::uint64_t> expires_in_ms;
    std::optional<std::uint16_t> version;
    std::optional<bool> flag;
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    bool operator==(const Settings&) const = default;
};

// Containers and domain types in one record: maps keyed by number and by text, base64 bytes, a
// colour, a permission set, an emoji key and nested records.
struct Mixed {
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, std::string> names;
    std::map<std::string, std::uint32_t> counts;
    std::vector<std::uint8_t> bytes;
    std::optional<corvane::core::Color> color;
    corvane::core::Permissions allow;
    std::optional<corvane::core::EmojiKey> emoji;
    std::vector<Registration> nested;
    bool operator==(const Mixed&) const = default;
};

}  // namespace

namespace corvane::json {
template <>
inline constexpr auto form<Registration> = record<Registration>(
    "Registration", field("username", &Registration::username), field("password", &Registration::password),
    field("invite", &Registration::invite), field("setup_token", &Registration::setup_token));

template <>
inline constexpr auto form<Settings> = record<Settings>(
    "Settings", field("name", &Settings::name), field("max_uses", &Settings::max_uses),
    field("expires_in_ms", &Settings::expires_in_ms), field("version", &Settings::version), field("flag", &Settings::flag),
    field("pairs", &Settings::pairs).or_default());

// Members marked or_default may be missing from the input. The bytes member travels as base64 text
// rather than as a number list.
template <>
inline constexpr auto form<Mixed> = record<Mixed>(
    "Mixed", field("ids", &Mixed::ids).or_default(), field("names", &Mixed::names).or_default(),
    field("counts", &Mixed::counts).or_default(), field("bytes", &Mixed::bytes, base64).or_default(),
    field("color", &Mixed::color), field("allow", &Mixed::allow).or_default(), field("emoji", &Mixed::emoji),
    field("nested", &Mixed::nested).or_default());
}  // namespace corvane::json

namespace {

// A refused text only has its error text built. An accepted one is written and read again, and a
// failed or different reread aborts, which the fuzzer reports as a crash.
template <class T>
void read_and_round_trip(std::string_view text) {
    auto read = corvane::json::read_json<T>(text);
    if (!read) {
        (void)read.error().text();
        return;
    }
    const std::string written = corvane::json::to_json(read.value());
    auto again = corvane::json::read_json<T>(written);
    if (!again || !(again.value() == read.value())) std::abort();
}

}  // namespace

// Each input is tried against all three record shapes, so one corpus entry reaches every form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    read_and_round_trip<Registration>(text);
    read_and_round_trip<Settings>(text);
    read_and_round_trip<Mixed>(text);
    return 0;
}
