// Writes and reads back a large set of message rows, and parses the same text with Boost.JSON as
// a baseline. The message shapes are local stand-ins with the fields of a stored message.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/src/json/json.hpp"

namespace {

namespace json = corvane::json;

struct Attachment {
    std::uint64_t id = 0;
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;
};
struct Reaction {
    std::string emoji;
    std::vector<std::uint64_t> users;
};
struct Body {
    std::string text;
};
struct Message {
    std::uint64_t id = 0;
    std::uint64_t channel = 0;
    std::uint64_t author = 0;
    Body body;
    std::vector<Attachment> attachments;
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint64_t> mentions;
    bool mention_everyone = false;
    std::vector<Reaction> reactions;
};

// Tag description for Body with a single variant named "plaintext", so variant_of always gives 0
// and every body has content.
struct BodyTags {
    using type = Body;
    static constexpr std::string_view name = "MessageBody", tag = "kind", content = "data";
    static constexpr std::array<std::string_view, 1> variants{"plaintext"};
    static std::size_t variant_of(const Body&) { return 0; }
    static bool has_content(std::size_t) { return true; }
    static void write_content(json::Writer& w, const Body& b) { w.string(b.text); }
    // The variant index is ignored because only index 0 exists. The text is read straight into
    // b.text.
    static bool read_content(json::Reader& r, std::size_t, Body& b) { return r.read_string(b.text); }
    // No-op: the only variant carries content, so there is no contentless form to fill in.
    static void set_unit(std::size_t, Body&) {}
};

}  // namespace

template <>
inline constexpr auto corvane::json::form<Body> = json::adjacently_tagged<BodyTags>();
template <>
inline constexpr auto corvane::json::form<Attachment> = json::record<Attachment>(
    "Attachment",
    json::field("id", &Attachment::id),
    json::field("name", &Attachment::name),
    json::field("content_type", &Attachment::content_type),
    json::field("size", &Attachment::size));
template <>
inline constexpr auto corvane::json::form<Reaction> = json::record<Reaction>(
    "Reaction", json::field("emoji", &Reaction::emoji), json::field("users", &Reaction::users));
// The four optional fields are left empty or false in many generated rows, so both their writing
// and their reading paths are exercised.
template <>
inline constexpr auto corvane::json::form<Message> = json::record<Message>(
    "Message",
    json::field("id", &Message::id),
    json::field("channel", &Message::channel),
    json::field("author", &Message::author),
    json::field("body", &Message::body),
    json::field("attachments", &Message::attachments).omit_if_empty().or_default(),
    json::field("timestamp_ms", &Message::timestamp_ms),
    json::field("mentions", &Message::mentions).omit_if_empty().or_default(),
    json::field("mention_everyone", &Message::mention_everyone).omit_if_false().or_default(),
    json::field("reactions", &Message::reactions).omit_if_empty().or_default());

namespace {

// Fields cycle with i. For example, i = 0 has two mentions {101, 102}, mention_everyone true, one
// attachment with id 2000000 and size 123456, and two reactions whose users are {100, 101, 102}
// and {100}. Mentions appear in one row of 3, attachments in one of 5, reactions in every second
// row and mention_everyone in one of 17.
std::vector<Message> make_messages(std::size_t n) {
    // Short, long and escape-heavy bodies. The last has quotes, a tab and multi-byte UTF-8 bytes,
    // which the writer must escape or pass through.
    static constexpr std::array<std::string_view, 4> kTexts = {
        "hallo zusammen, wie geht es euch heute?",
        "Schau dir das an: https://example.org/some/long/path?with=query&and=more",
        "ok",
        "Über \"Zitate\" und Umlaute: äöü ß, dazu ein Emoji \xf0\x9f\x98\x80 und ein Tab\t.",
    };
    std::vector<Message> messages;
    messages.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Message m;
        m.id = 1'000'000 + i;
        m.channel = 10 + i % 7;
        m.author = 100 + i % 53;
        m.body.text = std::string(kTexts[i % kTexts.size()]);
        m.timestamp_ms = 1'765'000'000'000 + i * 1'337;
        if (i % 3 == 0) m.mentions = {100 + (i + 1) % 53, 100 + (i + 2) % 53};
        m.mention_everyone = i % 17 == 0;
        if (i % 5 == 0) m.attachments.push_back({2'000'000 + i, "bild.png", "image/png", 123'456 + i});
        if (i % 2 == 0) {
            m.reactions.push_back({"\xf0\x9f\x91\x8d", {100 + i % 53, 101 + i % 53, 102 + i % 53}});
            m.reactions.push_back({"custom:" + std::to_string(40 + i % 9), {100 + i % 53}});
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

// 100,000 rows built once and shared by all benchmarks below.
const std::vector<Message>& messages() {
    static const auto m = make_messages(100'000);
    return m;
}

const std::string& messages_text() {
    // Serialised once, so the reader and the Boost.JSON baseline parse byte-identical text.
    static const std::string text = json::to_json(messages());
    return text;
}

void BM_WriteMessages(benchmark::State& state) {
    const auto& list = messages();
    std::string out;
    for (auto _ : state) {
        // Clearing rather than recreating lets each iteration write into the buffer left from the
        // previous one.
        out.clear();
        json::append_json(out, list);
        benchmark::DoNotOptimize(out.data());
    }
    // Uses the size of the last write, which is the same in every iteration because the input list
    // never changes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteMessages)->Unit(benchmark::kMillisecond);

void BM_ReadMessages(benchmark::State& state) {
    const std::string& text = messages_text();
    for (auto _ : state) {
        auto read = json::read_json<std::vector<Message>>(text);
        // A failed read marks the run with the reader's error text instead of reporting its
        // throughput.
        if (!read) state.SkipWithError(read.error().text().c_str());
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadMessages)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParseBaseline(benchmark::State& state) {
    const std::string& text = messages_text();
    for (auto _ : state) {
        // Parses into a generic value tree with no mapping to Message, as a reference cost for the
        // same bytes.
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BoostJsonParseBaseline)->Unit(benchmark::kMillisecond);

// One row at a time, as the store writes and reads message rows.
void BM_ReadMessageRows(benchmark::State& state) {
    const auto& list = messages();
    std::vector<std::string> rows;
    std::size_t bytes = 0;
    // The first 10,000 messages are serialised one by one outside the timed loop, and their total
    // length is kept for the byte rate.
    for (std::size_t i = 0; i < 10'000; ++i) {
        rows.push_back(json::to_json(list[i]));
        bytes += rows.back().size();
    }
    // Each iteration parses all 10,000 rows separately, so any per-call setup cost of read_json is
    // counted 10,000 times.
    for (auto _ : state) {
        for (const auto& row : rows) {
            auto read = json::read_json<Message>(row);
            benchmark::DoNotOptimize(read);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadMessageRows)->Unit(benchmark::kMillisecond);

}  // namespace
