#pragma once

#include "server/src/api/mod.hpp"

// Moderators acting on members: kicks, bans and their lifting, and the log of what was done.
namespace corvane::server::api::members {

// DELETE /members/{id}: a kick without a reason.
Reply remove_member(AppState& state, Frame& frame);
// POST /members/{id}/kick {"reason"}: logged; the member keeps everything, its connections close.
Reply kick_member(AppState& state, Frame& frame);
// PUT /bans/{id} {"reason"}: the member goes and its sessions end; the account stays, locked.
Reply ban_member(AppState& state, Frame& frame);
// DELETE /bans/{id}: lifts the ban and deletes the former member's account.
Reply unban_member(AppState& state, Frame& frame);
// GET /bans: every ban in ascending user id.
Reply list_bans(AppState& state, Frame& frame);
// GET /moderation-log: newest first; ban reasons only for holders of BAN_MEMBERS.
Reply moderation_log(AppState& state, Frame& frame);

}  // namespace corvane::server::api::members
