/*
 * Serves the bot-management routes. Each route first checks, under the community lock, that the
 * caller is a member holding MANAGE_BOTS, and then reads or changes bot records in the data store.
 * Creating a bot reserves its name and stores only the digest of a fresh token, mapped to the bot
 * id; the token itself is returned once, alongside the record. Deleting depends on whether the bot
 * has registered: a pending bot loses its record and its tokens under the data lock, while a
 * registered bot is removed as a member through the moderation check and a BotRemoved commit. The
 * writers give records and statistics a fixed key set.
 */
#include "server/src/api/bots.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/join.hpp"
#include "core/src/json/json.hpp"
#include "core/src/moderation.hpp"
#include "core/src/permissions.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/log.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::bots {
namespace {

// Body of POST /bots, which carries only the requested name.
struct CreateBot {
    std::string username;
};

}  // namespace
}  // namespace corvane::server::api::bots

namespace corvane::json {
using corvane::server::api::bots::CreateBot;

template <>
inline constexpr auto form<CreateBot> = record<CreateBot>("CreateBot", field("username", &CreateBot::username));
}  // namespace corvane::json

namespace corvane::server::api::bots {
namespace {

constexpr std::string_view kTarget = "corvane_server::api::bots";

// Writes the key and then either the number or null, so the key is there in both cases; a bot that
// has never connected gives "last_connected_ms":null.
void write_optional(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& value) {
    w.key(key);
    if (value) {
        w.number(*value);
    } else {
        w.null();
    }
}

void write_stats(json::Writer& w, const BotStats& stats) {
    w.begin_object();
    w.key("connections_open");
    w.number(stats.connections_open);
    w.key("connections_total");
    w.number(stats.connections_total);
    write_optional(w, "last_connected_ms", stats.last_connected_ms);
    write_optional(w, "last_disconnected_ms", stats.last_disconnected_ms);
    w.key("messages_sent");
    w.number(stats.messages_sent);
    write_optional(w, "last_message_ms", stats.last_message_ms);
    w.end_object();
}

// "user" stays null while the bot is pending, because delete_bot treats a record without a user as
// not yet registered.
void write_record(json::Writer& w, const Bot& bot) {
    w.begin_object();
    w.key("id");
    w.number(bot.id);
    w.key("username");
    w.string(bot.username);
    w.key("created_by");
    w.number(bot.created_by);
    w.key("created_ms");
    w.number(bot.created_ms);
    write_optional(w, "user", bot.user);
    write_optional(w, "registered_ms", bot.registered_ms);
    w.key("stats");
    write_stats(w, bot.stats);
    w.end_object();
}

// Every bot route: a member holding MANAGE_BOTS (the owner and administrators hold everything).
// The caller holds the community lock.
core::Result<void, ApiError> require_bot_manager(const core::Community& community, core::UserId caller) {
    // Membership is checked before the permission, so a non-member gets not_member rather than
    // missing_permission.
    if (!community.members.contains(caller)) return core::Err{ApiError::from_core(core::CoreError::not_member())};
    if (!community.base_permissions(caller).contains(core::Permissions::MANAGE_BOTS)) {
        return core::Err{ApiError::from_core(core::CoreError::missing_permission(core::Permissions::MANAGE_BOTS))};
    }
    return {};
}

}  // namespace

// Public entry points over the same writers that create_bot and list_bots use, so every route
// writes one shape.
void write_bot(std::string& out, const Bot& bot) {
    json::Writer w{out};
    write_record(w, bot);
}

void write_bot_stats(std::string& out, const BotStats& stats) {
    json::Writer w{out};
    write_stats(w, stats);
}

Reply create_bot(AppState& state, Frame& frame) {
    auto read = read_json<CreateBot>(frame.body);
    if (!read) return core::Err{read.error()};
    const std::string& name = read->username;
    // The name rule depends only on the text, so it is checked before any lock is taken.
    if (!auth::is_valid_username(name)) return core::Err{auth::username_rule_error()};
    // The id is drawn before the checks, so a refused creation uses it up.
    const std::uint64_t id = state.draw_id();

    NewToken token;
    Bot bot;
    {
        // Community then data from the ban check to the insert: a registration or another
        // creation with the same name cannot slip in between.
        std::scoped_lock community_lock{state.community_mutex};
        if (auto allowed = require_bot_manager(state.community, frame.user); !allowed) {
            return core::Err{allowed.error()};
        }
        if (core::is_username_banned(state.community, name)) {
            return core::Err{ApiError::of(ErrorCode::banned, "dieser Benutzername ist gesperrt")};
        }
        // The data lock is nested inside the community lock, in that order, which matches
        // create_session taking the data lock while its caller may hold the community lock.
        std::scoped_lock data_lock{state.data_mutex};
        auto& data = state.data;
        // A name already used by an account or held by another bot is refused, so a bot can never
        // shadow an existing login name.
        if (data.accounts.contains(name) || data.bot_holds_username(name)) {
            return core::Err{auth::username_taken_error()};
        }
        // The token is made only after every check has passed. Only its digest is stored, so
        // token.token exists solely in this answer.
        token = new_token();
        bot.id = id;
        bot.username = name;
        bot.created_by = frame.user;
        bot.created_ms = now_ms();
        state.data_dirty = true;
        data.bot_tokens.insert_or_assign(token.digest, id);
        data.bots.insert_or_assign(id, bot);
        log::info(kTarget, "Bot-Token für „{}“ erstellt von {}", name, frame.user);
    }

    // The answer is built from the local copies after both locks are released.
    std::string body;
    body.reserve(320);
    json::Writer w{body};
    w.begin_object();
    w.key("bot");
    write_record(w, bot);
    w.key("token");
    w.string(token.token);
    w.end_object();
    return Answer::json(std::move(body), 201);
}

// The permission check and the data copy use separate lock scopes, and neither lock is held while
// the JSON is written.
Reply list_bots(AppState& state, Frame& frame) {
    {
        std::scoped_lock lock{state.community_mutex};
        if (auto allowed = require_bot_manager(state.community, frame.user); !allowed) {
            return core::Err{allowed.error()};
        }
    }
    std::vector<Bot> bots;
    {
        std::scoped_lock lock{state.data_mutex};
        bots.reserve(state.data.bots.size());
        for (const auto& [id, bot] : state.data.bots) bots.push_back(bot);
    }
    std::string body;
    // Room for the brackets plus about 256 bytes per record.
    body.reserve(2 + bots.size() * 256);
    json::Writer w{body};
    w.begin_array();
    for (const auto& bot : bots) write_record(w, bot);
    w.end_array();
    return Answer::json(std::move(body));
}

Reply delete_bot(AppState& state, Frame& frame) {
    // Assigned only when the bot has an account; the value 0 is never used past the pending
    // branch.
    core::UserId registered = 0;
    {
        std::scoped_lock community_lock{state.community_mutex};
        if (auto allowed = require_bot_manager(state.community, frame.user); !allowed) {
            return core::Err{allowed.error()};
        }
        std::scoped_lock data_lock{state.data_mutex};
        auto& data = state.data;
        auto bot = data.bots.find(frame.id);
        if (bot == data.bots.end()) return core::Err{ApiError::of(ErrorCode::not_found, "Bot nicht gefunden")};
        if (!bot->second.user) {
            // Withdrawn before it registered: its token stops working and the name is free again.
            state.data_dirty = true;
            data.bots.erase(bot);
            // Drops every token digest mapped to this bot, whichever token it was.
            data.bot_tokens.erase_if([&](const auto&, std::uint64_t id) { return id == frame.id; });
            return Answer::no_content();
        }
        registered = *bot->second.user;
    }

    // A registered bot is a member: it goes like one, through the moderation check and the
    // commit, which also drops its account, sessions and record.
    std::scoped_lock community_lock{state.community_mutex};
    // The community lock is taken again after both locks were dropped, so check_target
    // re-validates the target against the current member list.
    auto target = core::moderation::check_target(state.community, frame.user, registered,
                                                 core::Permissions::MANAGE_BOTS);
    if (!target) return core::Err{ApiError::from_core(target.error())};
    // Refuses a target whose profile is not a bot, so this route cannot remove a human member,
    // even one whose id matches.
    if (!target.value()->profile.bot) {
        return core::Err{ApiError::from_core(core::CoreError::unknown_member(registered))};
    }
    state.community_dirty = true;
    state.commit({core::BotRemoved{frame.user, registered}});
    return Answer::no_content();
}

}  // namespace corvane::server::api::bots
