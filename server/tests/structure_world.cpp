/*
 * Builds a test fixture that writes roles, assignments and member removals straight into the
 * shared state under its community lock, and drains a subscription to the event channel so tests
 * see what requests committed. The constructor, commit and expect_refusals each drain the channel,
 * so anything the fixture committed itself is never reported by a later events() call.
 */
#include "server/tests/structure_world.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"

namespace corvane::server::testing {
namespace {

// The shape of a creation answer that created_id reads; id stays 0 unless the body sets it.
struct IdBody {
    std::uint64_t id = 0;
};

}  // namespace
}  // namespace corvane::server::testing

namespace corvane::json {
template <>
inline constexpr auto form<corvane::server::testing::IdBody> =
    record<corvane::server::testing::IdBody>("IdBody", field("id", &corvane::server::testing::IdBody::id));
}  // namespace corvane::json

namespace corvane::server::testing {

// The subscription is made before register_owner runs, so the owner's events reach receiver_ and
// the events() call below discards them.
StructureWorld::StructureWorld() : receiver_(state().events.subscribe()) {
    owner = register_owner();
    events();
}

SignedIn StructureWorld::member_with(std::string_view name, core::Permissions permissions, core::Position position) {
    SignedIn member = register_member(name);
    grant(member.user, permissions, position);
    return member;
}

core::RoleId StructureWorld::add_role(core::Permissions permissions, core::Position position) {
    const core::RoleId id = state().draw_id();
    core::Role role;
    role.id = id;
    // Gives each role a distinct name from its id, e.g. id 7 gives "rolle7".
    role.name = "rolle" + std::to_string(id);
    role.position = position;
    role.permissions = permissions;
    commit({core::RoleCreated{role}});
    return id;
}

void StructureWorld::assign(core::UserId user, core::RoleId role, core::Scope scope) {
    commit({core::RoleAssigned{user, core::RoleAssignment{role, scope}}});
}

void StructureWorld::commit(std::vector<core::Event> events) {
    {
        // The lock covers only the commit and is released before the drain below.
        std::scoped_lock lock{state().community_mutex};
        state().commit(std::move(events));
    }
    this->events();  // what the fixture itself committed is no request's
}

SignedIn StructureWorld::outsider(std::string_view name) {
    SignedIn user = register_member(name);
    std::scoped_lock lock{state().community_mutex};
    // The member record is erased, but the SignedIn returned by register_member still carries its
    // token.
    state().community.members.erase(user.user);
    return user;
}

core::Community StructureWorld::community() {
    std::scoped_lock lock{state().community_mutex};
    return state().community;
}

std::vector<core::Event> StructureWorld::events() {
    std::vector<core::Event> out;
    // Collects each received value and stops at Empty; any other result is polled again.
    for (;;) {
        auto received = receiver_.try_recv();
        auto* value = std::get_if<EventChannel::Value>(&received);
        if (value) {
            out.push_back((*value)->event);
            continue;
        }
        if (std::holds_alternative<EventChannel::Empty>(received)) break;
    }
    return out;
}

std::uint64_t created_id(const HttpReply& reply) {
    auto read = json::read_json<IdBody>(reply.body);
    // A body that does not parse as IdBody yields 0.
    return read ? read->id : 0;
}

std::string id_path(std::string_view prefix, std::uint64_t id, std::string_view suffix) {
    // For example, ("/channels", 4, "/overrides") gives "/channels/4/overrides".
    return std::string{prefix} + "/" + std::to_string(id) + std::string{suffix};
}

void expect_refusals(StructureWorld& world, const std::vector<Refusal>& cases) {
    // Draining first lets the empty check after each call see only that request's events.
    world.events();  // what setting the scene committed
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = world.call(c.method, c.path, c.body, c.who->token);
        EXPECT_EQ(reply.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
        EXPECT_TRUE(world.events().empty());
    }
}

}  // namespace corvane::server::testing
