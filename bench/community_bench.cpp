// The community's hot paths: the permission engine (every rule, the view and
// the gateway filter call it per channel), copying the whole aggregate (the
// scratch copy of conversation creation) and applying events under the lock.
#include <benchmark/benchmark.h>

#include "core/src/access.hpp"
#include "core/src/community.hpp"

namespace {

using namespace corvane::core;

// A community of `members` members with 10 roles, 10 categories and
// `channels` channels, each category and channel carrying a few overrides.
Community make_community(std::int64_t members, std::int64_t channels) {
    Community c = Community::seeded("bench", JoinPolicy::invite, {1, 2, 3, 4, 5});
    Id next = 100;
    std::vector<RoleId> roles;
    for (int i = 0; i < 10; ++i) {
        const RoleId id = next++;
        c.apply(RoleCreated{Role{id, "r", std::nullopt, static_cast<Position>(i), Permissions{0x3f}, std::nullopt}});
        roles.push_back(id);
    }
    std::vector<CategoryId> categories;
    for (int i = 0; i < 10; ++i) {
        const CategoryId id = next++;
        c.apply(CategoryCreated{id, "k"});
        c.apply(CategoryOverridesUpdated{
            id, {Override{OverrideTarget::everyone(), {}, Permissions::SEND_MESSAGES},
                 Override{OverrideTarget::role(roles[i]), Permissions::SEND_MESSAGES, {}}}});
        categories.push_back(id);
    }
    for (std::int64_t i = 0; i < channels; ++i) {
        c.apply(ChannelCreated{next++, categories[i % 10], "c", ChannelKind::text,
                               {Override{OverrideTarget::role(roles[(i + 3) % 10]), Permissions::SPEAK, {}},
                                Override{OverrideTarget::member(1000), {}, Permissions::VIEW_CHANNEL}}});
    }
    for (std::int64_t i = 0; i < members; ++i) {
        const UserId user = 1000 + i;
        c.apply(MemberJoined{user, Profile{"user" + std::to_string(user), std::nullopt, std::nullopt, false,
                                           std::nullopt}});
        c.apply(RoleAssigned{user, RoleAssignment{1, Scope::server()}});
        c.apply(RoleAssigned{user, RoleAssignment{roles[i % 10], Scope::server()}});
        c.apply(RoleAssigned{user, RoleAssignment{roles[(i + 5) % 10], Scope::category(categories[i % 10])}});
    }
    return c;
}

void BM_ChannelPermissions(benchmark::State& state) {
    const Community c = make_community(100, 50);
    const ChannelId channel = c.channels.rbegin()->first;
    for (auto _ : state) benchmark::DoNotOptimize(c.channel_permissions(1001, channel));
}
BENCHMARK(BM_ChannelPermissions);

// Worst case of the category test: visible through no channel, so it walks all.
void BM_CanViewCategoryHidden(benchmark::State& state) {
    Community c = make_community(100, state.range(0));
    const CategoryId category = c.categories.rbegin()->first;
    c.server.category_overrides[category] = {Override{OverrideTarget::everyone(), {}, Permissions::VIEW_CHANNEL}};
    for (auto& [id, channel] : c.channels) channel.overrides.push_back(
        Override{OverrideTarget::everyone(), {}, Permissions::VIEW_CHANNEL});
    for (auto _ : state) benchmark::DoNotOptimize(c.can_view_category(1001, category));
}
BENCHMARK(BM_CanViewCategoryHidden)->Arg(50)->Arg(500);

void BM_CopyCommunity(benchmark::State& state) {
    const Community c = make_community(state.range(0), 50);
    for (auto _ : state) {
        Community copy = c;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyCommunity)->Arg(100)->Arg(10'000);

void BM_ApplyRoleDeleted(benchmark::State& state) {
    const Community c = make_community(state.range(0), 50);
    for (auto _ : state) {
        state.PauseTiming();
        Community copy = c;
        state.ResumeTiming();
        copy.apply(RoleDeleted{105});
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ApplyRoleDeleted)->Arg(100)->Arg(10'000);

// The snapshot of who may see what that the commit makes at each view-changing event, with and
// without the one before it to share from: one member's roles changed in between (a role
// assignment, the common case), or nothing among members (an override or a channel).
void BM_AccessSnapshot(benchmark::State& state) {
    Community c = make_community(state.range(0), 50);
    const bool shared = state.range(1) != 0;
    auto previous = Access::of(c);
    const UserId user = 1000 + state.range(0) / 2;
    bool toggle = false;
    for (auto _ : state) {
        const Event event = toggle ? Event{RoleUnassigned{user, RoleAssignment{1, Scope::server()}}}
                                   : Event{RoleAssigned{user, RoleAssignment{1, Scope::server()}}};
        c.apply(event);
        toggle = !toggle;
        Access::Changes changes;
        changes.note(event);
        auto next = shared ? Access::of(c, *previous, changes) : Access::of(c);
        previous = std::move(next);
        benchmark::DoNotOptimize(previous);
    }
}
BENCHMARK(BM_AccessSnapshot)->Args({100, 1})->Args({10'000, 0})->Args({10'000, 1})->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
