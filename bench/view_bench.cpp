// The member's view is built for every ready and every resync of a gateway connection, so it
// runs once per connected client whenever the visible structure changes. It recomputes the
// permissions of every channel; these figures show that this stays cheap without a cache.
#include <benchmark/benchmark.h>

#include "core/src/community.hpp"
#include "core/src/view.hpp"

namespace {

using namespace corvane::core;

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
    Id next = 10;
    std::vector<RoleId> roles;
    for (int i = 0; i < kRoles; ++i) {
        const RoleId id = next++;
        const Permissions granted{i % 20 == 0 ? 0x30003fu : 0x3fu};
        c.server.roles[id] = Role{id, "rolle", std::nullopt, static_cast<Position>(i % 50), granted, std::nullopt};
        roles.push_back(id);
    }
    std::vector<CategoryId> categories;
    for (int i = 0; i < kCategories; ++i) {
        const CategoryId id = next++;
        c.categories[id] = Category{id, "kategorie", static_cast<Position>(i)};
        c.server.category_overrides[id] = {
            Override{OverrideTarget::everyone(), {}, i % 5 == 0 ? Permissions::VIEW_CHANNEL : Permissions::SEND_MESSAGES},
            Override{OverrideTarget::role(roles[i]), Permissions::SEND_MESSAGES, {}},
            Override{OverrideTarget::role(roles[i + 50]), Permissions::VIEW_CHANNEL, {}},
            Override{OverrideTarget::member(kFirstMember + i), {}, Permissions::SPEAK},
        };
        categories.push_back(id);
    }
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
        m.assignments = {{roles[i % kRoles], Scope::server()},
                         {roles[(i + 1) % kRoles], Scope::server()},
                         {roles[(i + 2) % kRoles], Scope::server()},
                         {roles[(i + 3) % kRoles], Scope::category(categories[i % kCategories])}};
        c.members[m.user] = std::move(m);
        if (i % 20 == 0) {
            const ChannelId voice = std::next(c.channels.begin(), (i / 20 * 4) % kChannels)->first;
            c.voice_states[kFirstMember + static_cast<UserId>(i)] = VoiceState{voice, false, false, false, false};
        }
    }
    c.members[1] = MemberInfo{{1, {}}, Profile{"owner", std::nullopt, std::nullopt, false, std::nullopt}, false, false};
    return c;
}

const Community& large_community() {
    static const Community community = make_community(10'000);
    return community;
}

void BM_ViewForMember(benchmark::State& state) {
    const Community& c = large_community();
    const UserId user = kFirstMember + 1234;
    for (auto _ : state) benchmark::DoNotOptimize(view_for(c, user));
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
    for (auto _ : state) benchmark::DoNotOptimize(view_for(c, 99));
}
BENCHMARK(BM_ViewForStranger)->Unit(benchmark::kMillisecond);

void BM_ChannelPermissions(benchmark::State& state) {
    const Community& c = large_community();
    const UserId user = kFirstMember + 1234;
    const ChannelId channel = std::next(c.channels.begin(), 617)->first;
    for (auto _ : state) benchmark::DoNotOptimize(c.channel_permissions(user, channel));
}
BENCHMARK(BM_ChannelPermissions);

}  // namespace
