#pragma once

#include <vector>

#include "core/src/json/json.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// Entries of an object being written: "invite" (invite_created, the creation answer) and "ban"
// (member_banned).
void write_invite(json::Writer& w, const Invite& invite);
void write_ban(json::Writer& w, const Ban& ban);
// Whole arrays: the list answers and the state answer's "invites" and "bans".
void serialize_invites(json::Writer& w, const std::vector<Invite>& invites);
void serialize_bans(json::Writer& w, const std::vector<Ban>& bans);

}  // namespace corvane::core

namespace corvane::json {

// The code and its digest are never part of the form: the code is shown once, the digest is
// kept with the server's data.
template <>
inline constexpr auto form<core::Invite> = record<core::Invite>(
    "Invite", field("id", &core::Invite::id), field("prefix", &core::Invite::prefix),
    field("creator", &core::Invite::creator), field("created_ms", &core::Invite::created_ms),
    field("expires_ms", &core::Invite::expires_ms), field("max_uses", &core::Invite::max_uses),
    field("uses", &core::Invite::uses), field("role", &core::Invite::role));

template <>
inline constexpr auto form<core::Ban> = record<core::Ban>(
    "Ban", field("user", &core::Ban::user), field("username", &core::Ban::username),
    field("actor", &core::Ban::actor), field("reason", &core::Ban::reason),
    field("created_ms", &core::Ban::created_ms));

}  // namespace corvane::json
