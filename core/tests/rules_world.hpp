#pragma once

// A small community builder for rule tests: each test states only the records its case needs.

#include <functional>
#include <ostream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// Failing expectations name the error by its German text instead of raw bytes.
inline void PrintTo(const CoreError& error, std::ostream* os) { *os << error.message(); }

}  // namespace corvane::core

namespace corvane::core::testing {

inline constexpr UserId kOwner = 1;

// The cast most rule tests share: the acting member kActor, whose one server role kActorRole
// carries the permissions under test, and a second member kOther. Where a rule needs a place,
// kChannel and the conversation kConversation of those two. A test names them after their part.
inline constexpr UserId kActor = 2;
inline constexpr UserId kOther = 3;
inline constexpr RoleId kActorRole = 10;
inline constexpr ChannelId kChannel = 20;
inline constexpr ConversationId kConversation = 30;

struct World {
    Community community = make_empty();

    static Community make_empty() {
        Community c = Community::empty("Testgemeinde");
        c.server.owner = kOwner;
        return c;
    }

    World& role(RoleId id, Position position, Permissions permissions) {
        community.server.roles[id] = Role{id, "rolle" + std::to_string(id), std::nullopt, position, permissions, std::nullopt};
        return *this;
    }

    // A member holding the given roles with server scope.
    World& member(UserId user, std::initializer_list<RoleId> roles = {}) {
        MemberInfo info;
        info.user = user;
        info.profile.username = "user" + std::to_string(user);
        for (RoleId r : roles) info.assignments.push_back({r, Scope::server()});
        community.members[user] = std::move(info);
        return *this;
    }

    World& assign(UserId user, RoleId role, Scope scope) {
        community.members.at(user).assignments.push_back({role, scope});
        return *this;
    }

    World& category(CategoryId id, Position position = 0) {
        community.categories[id] = Category{id, "kategorie" + std::to_string(id), position};
        return *this;
    }

    World& channel(ChannelId id, ChannelKind kind = ChannelKind::text, std::optional<CategoryId> category = std::nullopt,
                   Position position = 0) {
        ChannelInfo info;
        info.id = id;
        info.category = category;
        info.name = "kanal" + std::to_string(id);
        info.kind = kind;
        info.position = position;
        community.channels[id] = std::move(info);
        return *this;
    }

    World& channel_override(ChannelId id, Override o) {
        community.channels.at(id).overrides.push_back(o);
        return *this;
    }

    World& in_voice(UserId user, ChannelId channel, VoiceState flags = {}) {
        flags.channel = channel;
        community.voice_states[user] = flags;
        return *this;
    }

    World& conversation(ConversationId id, std::vector<UserId> members, std::uint64_t epoch = 0) {
        community.conversations[id] = Conversation{id, std::move(members), std::nullopt, epoch};
        return *this;
    }

    // kActor holding kActorRole, which grants these permissions at this rank.
    World& actor(Permissions granted, Position rank = 1) {
        return role(kActorRole, rank, granted).member(kActor, {kActorRole});
    }

    // kChannel of this kind and the conversation of kActor and kOther.
    World& places(ChannelKind kind = ChannelKind::text) {
        return channel(kChannel, kind).conversation(kConversation, {kActor, kOther});
    }

    World& file(FileId id, UserId uploader, std::uint64_t size, std::string sha256,
                std::string content_type = "application/octet-stream") {
        community.files[id] = FileMeta{id, uploader, "datei" + std::to_string(id), std::move(content_type), size,
                                       std::move(sha256), 0};
        return *this;
    }
};

inline Override deny_everyone(Permissions deny) { return Override{OverrideTarget::everyone(), {}, deny}; }
inline Override deny_member(UserId user, Permissions deny) { return Override{OverrideTarget::member(user), {}, deny}; }

// Unwraps the error of a result that must have failed; a success fails the test instead.
template <class R>
auto error_of(const R& result) -> std::decay_t<decltype(result.error())> {
    EXPECT_FALSE(result.has_value()) << "expected the rule to refuse";
    if (result.has_value()) return {};
    return result.error();
}

// Check-order tables. Each row breaks one check of a rule; row i is run with its own break and
// those of every later row applied together, so the rule must report row i's error although
// later checks fail as well. That pins down the order in which a client learns what is wrong.
template <class Scenario, class Error>
struct OrderRow {
    const char* what;
    std::function<void(Scenario&)> breaks;
    Error expected;
};

template <class Scenario, class Error, class Run>
void expect_check_order(const Scenario& valid, const std::vector<OrderRow<Scenario, Error>>& rows, Run run) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        Scenario s = valid;
        for (std::size_t j = rows.size(); j-- > i;) rows[j].breaks(s);
        const auto result = run(s);
        ASSERT_FALSE(result.has_value()) << "accepted although broken";
        EXPECT_EQ(result.error(), rows[i].expected);
    }
    Scenario s = valid;
    EXPECT_TRUE(run(s).has_value()) << "the valid scenario must pass";
}

}  // namespace corvane::core::testing
