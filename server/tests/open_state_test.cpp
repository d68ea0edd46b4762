/*
 * Tests how the server builds its starting state. seed_new_instance makes a fixed community from a
 * Config. adjust_loaded_instance reconciles a stored community and its server data with the
 * current Config. open_app_state creates the data directory and its state.db and returns the
 * shared state. start_voice binds the voice socket and stores the forwarding unit in that state.
 * Each voice test opens a state first, and afterwards reads the voice member under voice_mutex.
 */
#include "server/src/app/open_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/src/app/lib.hpp"
#include "server/src/base/config.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// The seed draws ids 1 to 5 in order: role 1, categories 2 and 3, then channels 4 and 5. That is
// why a fresh state's next drawn id is 6 in the open_app_state test further down.
TEST(NewInstance, SeededStructure) {
    Config config;
    config.name = "Werkstatt";
    auto community = seed_new_instance(config);

    EXPECT_EQ(community.name, "Werkstatt");
    // Owner 0 goes together with the empty member list checked at the end: the seeded instance has
    // no owner yet.
    EXPECT_EQ(community.server.owner, 0u);
    EXPECT_EQ(community.default_role, core::RoleId{1});
    ASSERT_EQ(community.server.roles.size(), 1u);
    const auto& role = community.server.roles.at(1);
    EXPECT_EQ(role.name, "Mitglied");
    // The permission value is compared as a whole and is only taken as the seed's fixed value
    // here.
    EXPECT_EQ(role.permissions, core::Permissions{0x30003f});
    EXPECT_EQ(role.color, std::nullopt);

    ASSERT_EQ(community.categories.size(), 2u);
    EXPECT_EQ(community.categories.at(2).name, "Textkanäle");
    EXPECT_EQ(community.categories.at(3).name, "Sprachkanäle");
    ASSERT_EQ(community.channels.size(), 2u);
    const auto& text = community.channels.at(4);
    EXPECT_EQ(text.name, "allgemein");
    EXPECT_EQ(text.kind, core::ChannelKind::text);
    EXPECT_EQ(text.category, core::CategoryId{2});
    const auto& voice = community.channels.at(5);
    EXPECT_EQ(voice.name, "Lobby");
    EXPECT_EQ(voice.kind, core::ChannelKind::voice);
    EXPECT_EQ(voice.category, core::CategoryId{3});

    EXPECT_TRUE(community.members.empty());
    EXPECT_EQ(community.settings.join_policy, core::JoinPolicy::invite);
    // 26214400 is 25 × 1024 × 1024, so the seeded upload limit is 25 MiB.
    EXPECT_EQ(community.settings.upload.max_file_size, 26214400u);
}

// Choice order for the policy: an explicit join_policy wins over registration. Without one,
// registration true gives open, and false or absent gives invite. The last row shows invite
// staying invite even with registration on.
TEST(NewInstance, JoinPolicyFromConfiguration) {
    struct Case {
        std::optional<core::JoinPolicy> join_policy;
        std::optional<bool> registration;
        core::JoinPolicy expected;
    };
    // Each row is a complete Config input, so the loop can seed a fresh instance per row without
    // state carried over.
    const Case cases[] = {
        {std::nullopt, std::nullopt, core::JoinPolicy::invite},
        {std::nullopt, true, core::JoinPolicy::open},
        {std::nullopt, false, core::JoinPolicy::invite},
        {core::JoinPolicy::password, std::nullopt, core::JoinPolicy::password},
        {core::JoinPolicy::invite, true, core::JoinPolicy::invite},
    };
    for (const auto& c : cases) {
        Config config;
        config.join_policy = c.join_policy;
        config.registration = c.registration;
        EXPECT_EQ(seed_new_instance(config).settings.join_policy, c.expected);
        // Even the row that asks for the password policy gets no password from seeding, so
        // has_password is false in every row.
        EXPECT_FALSE(seed_new_instance(config).settings.has_password);
    }
}

// adjust_loaded_instance takes the name from the Config but keeps the stored join policy. It
// clears voice states and zeroes the statistics of a registered bot while keeping its user and
// registration time.
TEST(LoadedInstance, AdjustedForAFreshRun) {
    Config config;
    config.name = "Neuer Name";
    config.join_policy = core::JoinPolicy::open;  // a stored instance keeps its own policy
    // Seeded from a default Config, so the stored community differs from `config` in both name and
    // policy before the adjustment.
    auto community = seed_new_instance(Config{});
    community.name = "Über die API geändert";
    // A voice state left over from the previous run; it must be gone afterwards.
    community.voice_states[7] = core::VoiceState{5, true, false, true, false};
    community.settings.join_policy = core::JoinPolicy::password;

    ServerData data;
    // This bot has a user and a registration time, so it counts as registered. Its statistics are
    // set to non-zero values so that the reset can be seen.
    Bot registered{10, "helfer", 1, 100, core::UserId{7}, 200, {}};
    registered.stats = BotStats{2, 9, 300, 400, 12, 500};
    // The pending bot has no user and no registration time. It is compared whole afterwards and
    // must come out exactly as it went in.
    Bot pending{11, "wartend", 1, 100, std::nullopt, std::nullopt, {}};
    data.bots.emplace(10, registered);
    data.bots.emplace(11, pending);

    adjust_loaded_instance(community, data, config);

    EXPECT_EQ(community.name, "Neuer Name");
    EXPECT_TRUE(community.voice_states.empty());
    EXPECT_EQ(community.settings.join_policy, core::JoinPolicy::password);
    const auto& bot = data.bots.at(10);
    EXPECT_EQ(bot.stats, BotStats{});
    EXPECT_EQ(bot.user, core::UserId{7});  // who the bot is stays
    EXPECT_EQ(bot.registered_ms, 200u);
    EXPECT_EQ(data.bots.at(11), pending);
}

// A new instance gets its database at once, in a directory created with all missing levels. The id
// counter continues after the five seeded ids, next_seq starts at 1, and a 64-character setup
// token is made.
TEST(OpenState, NewInstanceHasNoOwnerAndContinuesAfterTheSeed) {
    TempDir dir;
    Config config;
    config.data_dir = dir / "nested" / "data";  // missing levels are created
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "data" / "state.db"));
    EXPECT_EQ((*state)->draw_id(), 6u);
    EXPECT_EQ((*state)->next_seq.load(), 1u);
    ASSERT_TRUE((*state)->data.setup_token.has_value());
    // Only the token's length is checked; its content is random per run.
    EXPECT_EQ((*state)->data.setup_token->size(), 64u);
    EXPECT_EQ((*state)->community.default_role, core::RoleId{1});
}

// A regular file sits where the data directory should be. Opening must fail with a message instead
// of writing anything there.
TEST(OpenState, UnusableDataDirectoryIsAnError) {
    TempDir dir;
    dir.write("occupied", "a file where the directory should be");
    Config config;
    config.data_dir = dir / "occupied";
    auto state = open_app_state(config);
    ASSERT_FALSE(state.has_value());
    EXPECT_FALSE(state.error().empty());
}

TEST(StartVoice, AnnouncesTheBoundAddressOrTheConfiguredOne) {
    struct Case {
        std::optional<std::string> public_addr;
        bool announces_bound;
    };
    // The empty string counts as configured: it is announced as it stands, not replaced by the
    // bound address.
    const Case cases[] = {{std::nullopt, true}, {"voice.example.org:8641", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_addr.value_or("(absent)"));
        // Each case gets its own io_context and directory, so no socket or database from an
        // earlier case stays in the way.
        boost::asio::io_context io;
        TempDir dir;
        Config config;
        config.data_dir = dir.path();
        config.voice.bind = *SocketAddr::parse("127.0.0.1:0");
        config.voice.public_addr = c.public_addr;
        auto state = open_app_state(config);
        ASSERT_TRUE(state.has_value());

        auto bound = start_voice(*state, config, io.get_executor());
        ASSERT_TRUE(bound.has_value()) << bound.error();
        EXPECT_EQ(bound->rfind("127.0.0.1:", 0), 0u);
        EXPECT_NE(*bound, "127.0.0.1:0");  // the port the system chose
        // The voice member is read under the same mutex that start_voice uses to store the
        // forwarding unit.
        std::scoped_lock lock{(*state)->voice_mutex};
        ASSERT_TRUE((*state)->voice.sfu.has_value());
        EXPECT_EQ((*state)->voice.sfu->public_addr, c.announces_bound ? *bound : *c.public_addr);
        EXPECT_NE((*state)->voice.sfu->router, nullptr);
    }
}

// A second state binds to the exact address the first one got. The first state is still in scope,
// so the port is taken. The error carries the system's message, and the second state keeps no
// forwarding unit.
TEST(StartVoice, PortTakenIsAnErrorAndLinksNothing) {
    boost::asio::io_context io;
    TempDir dir;
    Config config;
    config.data_dir = dir.path();
    config.voice.bind = *SocketAddr::parse("127.0.0.1:0");
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value());
    auto first = start_voice(*state, config, io.get_executor());
    ASSERT_TRUE(first.has_value());

    config.voice.bind = *SocketAddr::parse(*first);
    auto other = open_app_state(config);
    ASSERT_TRUE(other.has_value());
    auto second = start_voice(*other, config, io.get_executor());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Address already in use");
    std::scoped_lock lock{(*other)->voice_mutex};
    EXPECT_FALSE((*other)->voice.sfu.has_value());
}

}  // namespace
}  // namespace corvane::server
