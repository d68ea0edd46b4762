// Writing and reading the stored community section and message rows at the size of a large
// community: the save rewrites the section whenever anything in it changed, and start-up reads
// every row once.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"

namespace {

using namespace corvane::core;

// Ids for roles, categories, channels, files, attachment targets and emojis all come from one
// counter starting at 1'000'000, so none collide with each other or with member user ids, which
// run from 10 to 10 + members - 1. Every third role gets a color and each role's permissions
// differ through `i << 4`.
Community large_community(std::size_t members, std::size_t channels, std::size_t roles, std::size_t files) {
    Community c = Community::empty("Große Gemeinschaft");
    c.server.owner = 1;
    Id next = 1'000'000;
    for (std::size_t i = 0; i < roles; ++i) {
        const RoleId id = next++;
        c.server.roles[id] = Role{id, "Rolle " + std::to_string(i),
                                  i % 3 == 0 ? std::optional<Color>{Color{0x12, 0x34, static_cast<std::uint8_t>(i)}}
                                             : std::nullopt,
                                  static_cast<Position>(i), Permissions{0x3 | (i << 4)}, std::nullopt};
    }
    // Needs roles >= 1: with no roles, begin() is the end and dereferencing it is undefined. Every
    // member and every fourth channel below refer to this role.
    const RoleId first_role = c.server.roles.begin()->first;
    std::vector<CategoryId> categories;
    // The category count is fixed at 20 whatever the arguments, and each category gets one
    // override for everyone.
    for (std::size_t i = 0; i < 20; ++i) {
        const CategoryId id = next++;
        c.categories[id] = Category{id, "Kategorie " + std::to_string(i), static_cast<Position>(i)};
        c.server.category_overrides[id] = {Override{OverrideTarget::everyone(), Permissions{}, Permissions{0x4}}};
        categories.push_back(id);
    }
    for (std::size_t i = 0; i < channels; ++i) {
        ChannelInfo ch;
        ch.id = next++;
        // Channels are dealt over the categories in turn: channel 45 goes to category 45 % 20 = 5.
        ch.category = categories[i % categories.size()];
        if (i % 4 == 0) ch.overrides = {Override{OverrideTarget::role(first_role), Permissions{0x4}, Permissions{}}};
        ch.name = "kanal-" + std::to_string(i);
        ch.kind = i % 5 == 0 ? ChannelKind::voice : ChannelKind::text;
        ch.position = static_cast<Position>(i);
        c.channels[ch.id] = std::move(ch);
    }
    // With 10'000 members: 5'000 display names, 1'429 about texts containing a quote and a tab
    // that the writer must escape, 200 server-muted members, and 500 voice states all in the first
    // channel.
    for (std::size_t i = 0; i < members; ++i) {
        MemberInfo m;
        m.user = 10 + i;
        m.assignments = {RoleAssignment{first_role, Scope::server()}};
        m.profile.username = "mitglied_" + std::to_string(i);
        if (i % 2 == 0) m.profile.display_name = "Mitglied Nummer " + std::to_string(i);
        if (i % 7 == 0) m.profile.about = "Über mich: \"Zitat\" und ein Tab\t.";
        m.server_muted = i % 50 == 0;
        c.members[m.user] = std::move(m);
        if (i % 20 == 0) c.voice_states[10 + i] = VoiceState{c.channels.begin()->first, true, false, false, false};
    }
    // Each file takes two ids, its own and the attachment's second field. `10 + i % members` needs
    // members > 0 and spreads ownership over the members: file 10'003 of 10'000 members belongs to
    // user 13.
    for (std::size_t i = 0; i < files; ++i) {
        const FileId id = next++;
        c.files[id] = FileMeta{id, 10 + i % members, "bild_" + std::to_string(i) + ".png", "image/png", 1000 + i,
                               std::string(64, 'c'), 1'700'000'000'000 + i};
        c.attachments[id] = AttachmentRef{c.channels.begin()->first, next++};
    }
    // All 100 emojis point at the first file, so files must be at least 1.
    for (std::size_t i = 0; i < 100; ++i) {
        const EmojiId id = next++;
        c.emojis[id] = Emoji{id, "emoji" + std::to_string(i), c.files.begin()->first, false, 1};
    }
    // The log length is fixed at 1000, independent of the arguments.
    for (std::size_t i = 0; i < 1000; ++i) {
        c.moderation_log.push_back(
            ModerationEntry{ModerationAction::kick, 10 + i, "mitglied_" + std::to_string(i), 1, "Grund", 1000 + i});
    }
    return c;
}

// The function-local static is built on the first call and shared by every benchmark in this file,
// so building 10'000 members stays out of each measurement.
const Community& big() {
    static const Community community = large_community(10'000, 1'000, 200, 5'000);
    return community;
}

// For 100'000 rows: 10'000 carry mentions, 4'000 a reaction and 2'500 an attachment, all in one
// channel with 1000 distinct authors.
std::vector<Message> message_rows(std::size_t count) {
    std::vector<Message> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Message m;
        m.id = 5'000'000 + i;
        m.channel = 77;
        m.author = 10 + i % 1000;
        m.body = Plaintext{"Nachricht Nummer " + std::to_string(i) + " mit etwas Text, damit sie wie echt aussieht."};
        m.timestamp_ms = 1'700'000'000'000 + i;
        if (i % 10 == 0) m.mentions = {10, 11};
        if (i % 25 == 0) m.reactions = {Reaction{EmojiKey::unicode("\xF0\x9F\x91\x8D"), {10, 12}}};
        if (i % 40 == 0) m.attachments = {Attachment{i, "datei.pdf", "application/pdf", 4096}};
        rows.push_back(std::move(m));
    }
    return rows;
}

void BM_WriteCommunitySection(benchmark::State& state) {
    const Community& community = big();
    // Every iteration writes the same community, so the last size times the iteration count gives
    // the total bytes.
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string each pass, so its allocation is part of what is timed.
        std::string text = serialize_community(community);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["section_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteCommunitySection)->Unit(benchmark::kMillisecond);

// The same into one buffer kept across writes, as a save loop can keep it.
void BM_WriteCommunitySectionReusedBuffer(benchmark::State& state) {
    const Community& community = big();
    // Declared outside the loop so the overload taking a string can reuse its capacity from the
    // previous pass.
    std::string text;
    for (auto _ : state) {
        serialize_community(text, community);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_WriteCommunitySectionReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_ReadCommunitySection(benchmark::State& state) {
    // Serialized once before timing, so only parsing is measured.
    const std::string text = serialize_community(big());
    for (auto _ : state) {
        auto read = deserialize_community(text);
        // A failed read aborts the benchmark with the error's text instead of timing a failing
        // path.
        if (!read) state.SkipWithError(read.error().text().c_str());
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadCommunitySection)->Unit(benchmark::kMillisecond);

// 100 000 rows, each its own text as the store keeps them.
void BM_WriteMessageRows(benchmark::State& state) {
    const std::vector<Message> rows = message_rows(100'000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset each pass so that `bytes` holds one pass's sum, which is then multiplied by the
        // iteration count.
        bytes = 0;
        for (const auto& m : rows) {
            std::string text = serialize_message(m);
            bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteMessageRows)->Unit(benchmark::kMillisecond);

void BM_ReadMessageRows(benchmark::State& state) {
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    // Every row is serialized before timing, so the loop measures only deserialize_message.
    for (const auto& m : message_rows(100'000)) {
        texts.push_back(serialize_message(m));
        bytes += texts.back().size();
    }
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto read = deserialize_message(text);
            if (!read) state.SkipWithError(read.error().text().c_str());
            benchmark::DoNotOptimize(read);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ReadMessageRows)->Unit(benchmark::kMillisecond);

}  // namespace
