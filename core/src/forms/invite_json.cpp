/*
 * Writes invites and bans, either as one keyed entry ("invite", "ban") of an open object or as
 * whole arrays.
 */
#include "core/src/forms/invite_json.hpp"

namespace corvane::core {

void write_invite(json::Writer& w, const Invite& invite) {
    w.key("invite");
    json::write(w, invite);
}

void write_ban(json::Writer& w, const Ban& ban) {
    w.key("ban");
    json::write(w, ban);
}

void serialize_invites(json::Writer& w, const std::vector<Invite>& invites) { json::write(w, invites); }

void serialize_bans(json::Writer& w, const std::vector<Ban>& bans) { json::write(w, bans); }

}  // namespace corvane::core
