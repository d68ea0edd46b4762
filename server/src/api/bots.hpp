#pragma once

#include <string>

#include "core/src/accounts.hpp"
#include "server/src/api/mod.hpp"

// Bot accounts as managers with MANAGE_BOTS see them: a reserved name with a one-time token,
// later the account that redeemed it, and its statistics.
namespace corvane::server::api::bots {

// The API form of a record: every key always present, absent values as null.
void write_bot(std::string& out, const core::Bot& bot);
void write_bot_stats(std::string& out, const core::BotStats& stats);

// POST /bots: 201 {"bot":…,"token":…}, the only time the token is shown.
Reply create_bot(AppState& state, Frame& frame);
// GET /bots: every record in ascending id.
Reply list_bots(AppState& state, Frame& frame);
// DELETE /bots/{id}: withdraws a pending bot, or removes a registered bot's member and account.
Reply delete_bot(AppState& state, Frame& frame);

}  // namespace corvane::server::api::bots
