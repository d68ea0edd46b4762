// The member's view is built for every ready and every resync of a gateway connection, so it
// runs once per connected client whenever the visible structure changes. It recomputes the
// permissions of every channel; these figures show that this stays cheap without a cache.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/view.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/filter.hpp"
#include "server/src/state/app_state.hpp"

namespace {

using namespace corvane::core;

// Member ids start far above the ids drawn for roles, categories and channels, which run from 10
// to 1259, so no member id equals one of them.
constexpr int kRoles = 200;
constexpr int kCategories = 50;
constexpr int kChannels = 1000;
constexpr UserId kFirstMember = 100'000;

// 200 roles, 50 categories with 20 channels each, `members` members holding three server roles
// and one category-scoped role. Categories and channels carry everyone, role and member
// overrides, some of which hide things, so the view has real filtering to do.
Community make_community(int members) {
    Community c = Community::empty("bench");
    c.server.owner = 1;
    // Ids come from one sequence: roles take 10 to 209, categories 210 to 259 and channels 260 to
    // 1259.
    Id next = 10;
    std::vector<RoleId> roles;
    for (int i = 0; i < kRoles; ++i) {
        const RoleId id = next++;
        // Every twentieth role (i = 0, 20, …, 180, ten in all) carries a wider permission set than
        // the other 190. Positions repeat every 50 roles, so four roles share each position.
        const Permissions granted{i % 20 == 0 ? 0x30003fu : 0x3fu};
        c.server.roles[id] = Role{id, "rolle", std::nullopt, static_cast<Position>(i % 50), granted, std::nullopt};
        roles.push_back(id);
    }
    std::vector<CategoryId> categories;
    for (int i = 0; i < kCategories; ++i) {
        const CategoryId id = next++;
        c.categories[id] = Category{id, "kategorie", static_cast<Position>(i)};
        // For category i, the everyone override names VIEW_CHANNEL in its second set in every
        // fifth category (10 of 50) and SEND_MESSAGES in the rest. Roles i and i + 50 get one
        // override each, and only members 0 to 49 are named, one per category.
        c.server.category_overrides[id] = {
            Override{OverrideTarget::everyone(), {}, i % 5 == 0 ? Permissions::VIEW_CHANNEL : Permissions::SEND_MESSAGES},
            Override{OverrideTarget::role(roles[i]), Permissions::SEND_MESSAGES, {}},
            Override{OverrideTarget::role(roles[i + 50]), Permissions::VIEW_CHANNEL, {}},
            Override{OverrideTarget::member(kFirstMember + i), {}, Permissions::SPEAK},
        };
        categories.push_back(id);
    }
    // Channel i goes to category i % 50, which gives each category 20 channels at positions 0 to
    // 19; every fourth channel is voice, 250 in all. The role overrides name roles (7i) % 200 and
    // (13i) % 200, and only members 0 to 999 get a member override, one channel each.
    for (int i = 0; i < kChannels; ++i) {
        ChannelInfo ch;
        ch.id = next++;
        ch.category = categories[i % kCategories];
        ch.name = "kanal";
        ch.kind = i % 4 == 0 ? ChannelKind::voice : ChannelKind::text;
        ch.position = static_cast<Position>(i / kCategories);
        ch.overrides = {
            Override{OverrideTarget::role(roles[(i * 7) % kRoles]), Permissions::SPEAK, {}},
            Override{OverrideTarget::role(roles[(i * 13) % kRoles]), {}, Permissions::VIEW_CHANNEL},
            Override{OverrideTarget::member(kFirstMember + static_cast<UserId>(i)), Permissions::VIEW_CHANNEL, {}},
        };
        c.channels[ch.id] = std::move(ch);
    }
    for (int i = 0; i < members; ++i) {
        MemberInfo m;
        m.user = kFirstMember + static_cast<UserId>(i);
        m.profile.username = "mitglied" + std::to_string(i);
        m.profile.display_name = "Mitglied Nummer " + std::to_string(i);
        // Member i holds roles i, i + 1 and i + 2 (mod 200) server-wide and role i + 3 inside
        // category i % 50. Member 1234, for example, holds roles 34, 35 and 36, and role 37 scoped
        // to category 34.
        m.assignments = {{roles[i % kRoles], Scope::server()},
                         {roles[(i + 1) % kRoles], Scope::server()},
                         {roles[(i + 2) % kRoles], Scope::server()},
                         {roles[(i + 3) % kRoles], Scope::category(categories[i % kCategories])}};
        c.members[m.user] = std::move(m);
        // Every twentieth member, 500 in all, gets a voice state. Member 40 takes the channel at
        // map index (40 / 20 * 4) % 1000 = 8; std::next walks the map from its start for each
        // lookup.
        if (i % 20 == 0) {
            const ChannelId voice = std::next(c.channels.begin(), (i / 20 * 4) % kChannels)->first;
            c.voice_states[kFirstMember + static_cast<UserId>(i)] = VoiceState{voice, false, false, false, false};
        }
    }
    // Id 1 lies below kFirstMember, so it is none of the numbered members, and it holds no role
    // assignment.
    c.members[1] = MemberInfo{{1, {}}, Profile{"owner", std::nullopt, std::nullopt, false, std::nullopt}, false, false};
    return c;
}

const Community& large_community() {
    // Built once, on the first call, before any timed loop runs, and shared read-only by the four
    // benchmarks below.
    static const Community community = make_community(10'000);
    return community;
}

void BM_ViewForMember(benchmark::State& state) {
    const Community& c = large_community();
    // Member 1234 holds four roles and matches no member override on a channel, since those name
    // only members 0 to 999.
    const UserId user = kFirstMember + 1234;
    for (auto _ : state) benchmark::DoNotOptimize(view_for(c, user));
    // Computed once, after the timed loop, so the count adds nothing to the measured time.
    state.counters["channels"] = static_cast<double>(view_for(c, user).channels.size());
}
BENCHMARK(BM_ViewForMember)->Unit(benchmark::kMillisecond);

void BM_ViewForOwner(benchmark::State& state) {
    const Community& c = large_community();
    for (auto _ : state) benchmark::DoNotOptimize(view_for(c, 1));
}
BENCHMARK(BM_ViewForOwner)->Unit(benchmark::kMillisecond);

// A member who sees nothing still pays for every channel test and the members copy.
void BM_ViewForStranger(benchmark::State& state) {
    const Community& c = large_community();
    // Id 99 is no member: member ids are 1 and 100 000 to 109 999.
    for (auto _ : state) benchmark::DoNotOptimize(view_for(c, 99));
}
BENCHMARK(BM_ViewForStranger)->Unit(benchmark::kMillisecond);

void BM_ChannelPermissions(benchmark::State& state) {
    const Community& c = large_community();
    const UserId user = kFirstMember + 1234;
    const ChannelId channel = std::next(c.channels.begin(), 617)->first;
    // One permission calculation for one member and one channel, the unit of work the view repeats
    // for each channel.
    for (auto _ : state) benchmark::DoNotOptimize(c.channel_permissions(user, channel));
}
BENCHMARK(BM_ChannelPermissions);

}  // namespace

// What one change costs the server: the commit under the community lock and every connection's
// filter for it, with CONNECTIONS connections of 30 members, 300 channels with 4 overrides each
// and `range(1)` conversations already made. Kinds (`range(0)`): 0 a conversation created between
// two further members and left by one (two events), 1 an override of one channel changed, 2 a
// role given to or taken from one member, 3 a role's permissions changed; and for comparison 4, a
// message in a channel, which every connection decides by its sets alone.
namespace churn {

using namespace corvane::core;
using corvane::server::AppState;
using corvane::server::EventChannel;
namespace gateway = corvane::server::gateway;

// 300 connections over 30 members gives each member ten connections, so every event is filtered
// ten times per member.
constexpr int kConnections = 300;
constexpr int kMembers = 30;
constexpr int kChannels = 300;

// Holds the state under test, the connections with their views, the one receiver they read
// published events from, and the ids make_world hands out.
struct World {
    std::shared_ptr<AppState> state;
    std::vector<gateway::GatewayConnection> connections;
    std::optional<EventChannel::Receiver> events;
    std::vector<UserId> members;
    UserId creator = 0;
    UserId partner = 0;
    std::vector<RoleId> roles;
    ChannelId first_channel = 0;

    void commit(std::vector<Event> batch) {
        // The community lock covers both the dirty flag and the commit, which the header counts as
        // part of the cost of one change.
        std::scoped_lock lock{state->community_mutex};
        state->community_dirty = true;
        state->commit(std::move(batch));
    }
    // Every connection takes every event published since the last call.
    std::size_t drain() {
        std::size_t sent = 0;
        // Reads until try_recv yields anything but a value. Each event goes through the filters of
        // all 300 connections, and one connection may count twice for one event: once for a
        // dispatch and once for a resync.
        for (;;) {
            auto received = events->try_recv();
            if (!std::holds_alternative<EventChannel::Value>(received)) return sent;
            const auto& published = *std::get<EventChannel::Value>(received);
            for (auto& connection : connections) {
                auto filtered = gateway::filter_event(state->community_mutex, state->community, connection, published);
                sent += filtered.dispatch != gateway::Filtered::Dispatch::none ? 1 : 0;
                sent += filtered.resync ? 1 : 0;
            }
        }
    }
};

std::unique_ptr<World> make_world(int conversations) {
    auto world = std::make_unique<World>();
    AppState::Init init;
    // Drawn ids start at 1 000 000, above every id set up here. Roles take 100 to 103, members 104
    // to 135 and channels 136 to 435, and 8 000 conversations reach 8 435.
    init.next_id = 1'000'000;
    init.community = Community::seeded("bench", JoinPolicy::invite, {1, 2, 3, 4, 5});
    Community& c = init.community;
    Id next = 100;
    for (int i = 0; i < 4; ++i) {
        const RoleId id = next++;
        c.apply(RoleCreated{Role{id, "r", std::nullopt, static_cast<Position>(i), Permissions{0x3f}, std::nullopt}});
        world->roles.push_back(id);
    }
    // Member i holds roles i % 4 and (i + 1) % 4 server-wide; member 5, for example, holds roles 1
    // and 2 but not 3.
    auto join = [&](int i) {
        const UserId user = next++;
        c.apply(MemberJoined{user, Profile{"m" + std::to_string(i), std::nullopt, std::nullopt, false, std::nullopt}});
        c.apply(RoleAssigned{user, RoleAssignment{world->roles[i % 4], Scope::server()}});
        c.apply(RoleAssigned{user, RoleAssignment{world->roles[(i + 1) % 4], Scope::server()}});
        return user;
    };
    for (int i = 0; i < kMembers; ++i) world->members.push_back(join(i));
    // The creator and the partner join after the 30 members, so no connection belongs to either of
    // them.
    world->creator = join(kMembers);
    world->partner = join(kMembers + 1);
    c.server.owner = world->members.front();
    world->first_channel = next;
    for (int i = 0; i < kChannels; ++i) {
        const UserId someone = world->members[static_cast<std::size_t>(i) % kMembers];
        c.apply(ChannelCreated{next++, 2, "c", ChannelKind::text,
                               {Override{OverrideTarget::role(world->roles[i % 4]), Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES, {}},
                                Override{OverrideTarget::role(world->roles[(i + 1) % 4]), {}, Permissions::SEND_MESSAGES},
                                Override{OverrideTarget::member(someone), Permissions::VIEW_CHANNEL, {}},
                                Override{OverrideTarget::member(world->members[(static_cast<std::size_t>(i) + 7) % kMembers]), {}, Permissions::VIEW_CHANNEL}}});
    }
    for (int i = 0; i < conversations; ++i) {
        // Each of the range(1) conversations is between the creator and the partner.
        c.apply(ConversationCreated{world->creator, Conversation{next++, {world->partner}, std::nullopt, 0}});
    }
    world->state = AppState::create(std::move(init));
    // The lock is held while every connection takes its view of the community.
    std::scoped_lock lock{world->state->community_mutex};
    world->connections.resize(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        auto& connection = world->connections[static_cast<std::size_t>(i)];
        connection.user = world->members[static_cast<std::size_t>(i) % kMembers];
        connection.intents = 0x1ff;
        gateway::take_view(connection, world->state->community);
    }
    // Set-up applied events straight to the community without committing them; drain reads
    // everything from this receiver.
    world->events.emplace(world->state->events.subscribe());
    return world;
}

void BM_ViewChange(benchmark::State& state) {
    auto world = make_world(static_cast<int>(state.range(1)));
    const auto kind = state.range(0);
    // Flips every iteration, so kinds 1 to 3 alternate between two states of the same override,
    // assignment or role.
    bool toggle = false;
    std::size_t sent = 0;
    for (auto _ : state) {
        toggle = !toggle;
        switch (kind) {
            case 0: {
                const ConversationId id = world->state->draw_id();
                world->commit({ConversationCreated{world->creator, Conversation{id, {world->creator, world->partner}, std::nullopt, 0}}});
                world->commit({ConversationLeft{id, world->creator}});
                break;
            }
            case 1:
                world->commit({ChannelOverridesUpdated{
                    world->first_channel + 17,
                    {Override{OverrideTarget::role(world->roles[toggle ? 2 : 3]), Permissions::VIEW_CHANNEL, {}}}}});
                break;
            case 2:
                // Member 5 starts without role 3, so odd iterations give it the role and even ones
                // take it back.
                if (toggle) {
                    world->commit({RoleAssigned{world->members[5], RoleAssignment{world->roles[3], Scope::server()}}});
                } else {
                    world->commit({RoleUnassigned{world->members[5], RoleAssignment{world->roles[3], Scope::server()}}});
                }
                break;
            case 4: {
                MessageCreated message;
                message.message = world->state->draw_id();
                message.channel = world->first_channel + 17;
                message.author = world->members[3];
                message.body = Plaintext{"hallo"};
                world->commit({std::move(message)});
                break;
            }
            default:
                // Kind 3, and any kind above 4: the permissions of role 1 alternate between 0x3f
                // and 0x3e.
                world->commit({RoleUpdated{Role{world->roles[1], "r", std::nullopt, 1,
                                                Permissions{toggle ? 0x3fu : 0x3eu}, std::nullopt}}});
                break;
        }
        sent += world->drain();
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
}
// Kind 0 runs with 1 000 and with 8 000 conversations, the other kinds with 8 000 only.
BENCHMARK(BM_ViewChange)
    ->ArgNames({"kind", "conversations"})
    ->Args({0, 1000})
    ->Args({0, 8000})
    ->Args({1, 8000})
    ->Args({2, 8000})
    ->Args({3, 8000})
    ->Args({4, 8000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace churn
