#pragma once

// An owner and members behind the real router, with direct ways to put roles, overrides and
// records in place, and a recorder of the events that requests commit.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/permissions.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server::testing {

// The seed's records (accounts_world seeds with these ids).
inline constexpr core::CategoryId kTextCategory = 2;
inline constexpr core::CategoryId kVoiceCategory = 3;
inline constexpr core::ChannelId kGeneral = 4;  // text, under kTextCategory
inline constexpr core::ChannelId kLobby = 5;    // voice, under kVoiceCategory

class StructureWorld : public AccountsWorld {
public:
    StructureWorld();

    SignedIn owner;

    // A member holding these rights through a server-wide role at this position.
    SignedIn member_with(std::string_view name, core::Permissions permissions, core::Position position);
    // A role with these rights at this position, not held by anyone.
    core::RoleId add_role(core::Permissions permissions, core::Position position);
    void assign(core::UserId user, core::RoleId role, core::Scope scope = core::Scope::server());
    // Commits the events directly, as a route would.
    void commit(std::vector<core::Event> events);
    // A signed-in user whose member record is gone.
    SignedIn outsider(std::string_view name);

    core::Community community();  // a copy, taken under the lock
    // Everything committed since the last call (or since construction).
    std::vector<core::Event> events();

private:
    EventChannel::Receiver receiver_;
};

// Refusals that routes for channels and roles alike give.
inline const std::string kNotMember = error_json("forbidden", "kein Mitglied dieser Community");
inline const std::string kNoManageRoles = error_json("forbidden", "fehlendes Recht Permissions(MANAGE_ROLES)");
inline const std::string kNotHeld =
    error_json("forbidden", "Rechte, die man selbst nicht hat, können nicht vergeben werden");
inline const std::string kBadName =
    error_json("invalid_input", "Name muss 1 bis 64 Zeichen ohne Steuerzeichen haben");

// The events as committed, for comparing with what a request committed.
template <class... E>
std::vector<core::Event> events_of(E... events) {
    return {core::Event{std::move(events)}...};
}

// {"id":N} of a creation answer; 0 when the body is not that.
std::uint64_t created_id(const HttpReply& reply);
std::string id_path(std::string_view prefix, std::uint64_t id, std::string_view suffix = {});

// One refused request: who asks, what, and the exact answer ("" checks the status alone).
struct Refusal {
    const char* what;
    const SignedIn* who;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
};

// Each refusal answers so and commits nothing.
void expect_refusals(StructureWorld& world, const std::vector<Refusal>& cases);

}  // namespace corvane::server::testing
