/*
 * Serves the routes of end-to-end-encrypted conversations: creating one (with or without a first
 * commit), posting a commit against an epoch, reading the commit log from an epoch on, and
 * leaving. Device checks run under the data lock alone, and the core rules under the community
 * lock alone. No route here holds both locks at once. Each route that changes the community sets
 * community_dirty and then hands its events to state.commit while the community lock is still
 * held.
 */
#include "server/src/api/conversations.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/community.hpp"
#include "core/src/conversations.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/query.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::conversations {
namespace {

// The body of POST /conversations. `members` are the others to invite; the caller is added only to
// check devices. `welcome` and `added` are accepted only together with `commit`.
struct CreateConversation {
    std::vector<core::UserId> members;
    std::optional<std::string> title;
    // The caller's device that sends the first commit; require_own_device checks that it is the
    // caller's.
    core::DeviceId device = 0;
    std::optional<core::Bytes> commit;
    std::optional<core::Bytes> welcome;
    // Devices the first commit brings in; each must belong to the caller or to one of `members`.
    std::vector<core::DeviceId> added;
};
// The body of a later commit; `epoch` is the epoch the client built the commit on, and the core
// rule compares it with the conversation's.
struct PostCommit {
    core::DeviceId device = 0;
    std::uint64_t epoch = 0;
    core::Bytes commit;
    std::optional<core::Bytes> welcome;
    std::vector<core::DeviceId> added;
};

}  // namespace
}  // namespace corvane::server::api::conversations

namespace corvane::json {
using corvane::server::api::conversations::CreateConversation;
using corvane::server::api::conversations::PostCommit;
// The fields marked or_default may be left out of the body; `commit` and `welcome` are read as
// base64 text.
template <>
inline constexpr auto form<CreateConversation> = record<CreateConversation>(
    "CreateConversation", field("members", &CreateConversation::members),
    field("title", &CreateConversation::title).or_default(), field("device", &CreateConversation::device),
    field("commit", &CreateConversation::commit, optional_of(base64)).or_default(),
    field("welcome", &CreateConversation::welcome, optional_of(base64)).or_default(),
    field("added", &CreateConversation::added).or_default());
template <>
inline constexpr auto form<PostCommit> = record<PostCommit>(
    "PostCommit", field("device", &PostCommit::device), field("epoch", &PostCommit::epoch),
    field("commit", &PostCommit::commit, base64),
    field("welcome", &PostCommit::welcome, optional_of(base64)).or_default(),
    field("added", &PostCommit::added).or_default());
}  // namespace corvane::json

namespace corvane::server::api::conversations {
namespace {

// Used both for a missing conversation and for one the caller is not in, so the two cannot be told
// apart.
ApiError conversation_not_found() { return ApiError::of(ErrorCode::not_found, "Unterhaltung nicht gefunden"); }

// Always status 201; id 42 gives the body {"id":42}.
Answer created_id_response(std::uint64_t id) {
    return Answer::json("{\"id\":" + std::to_string(id) + "}", 201);
}

// Borrows the bytes without copying them, so the span is valid only while `bytes` lives; no bytes
// gives no span.
std::optional<std::span<const std::uint8_t>> as_span(const std::optional<core::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::span<const std::uint8_t>{*bytes};
}

// Takes the data lock alone. Another user's device answers like a missing one.
core::Result<void, ApiError> require_own_device(AppState& state, core::UserId caller, core::DeviceId device) {
    std::scoped_lock lock{state.data_mutex};
    const auto found = state.data.devices.find(device);
    if (found == state.data.devices.end() || found->second.user != caller) {
        return core::Err{ApiError::of(ErrorCode::not_found, "Gerät nicht gefunden")};
    }
    return {};
}

// Takes the data lock alone: a commit may bring in devices of participants only.
core::Result<void, ApiError> check_added_devices(AppState& state, std::span<const core::UserId> participants,
                                                 std::span<const core::DeviceId> added) {
    // No added devices needs no lookup, so the lock is not taken.
    if (added.empty()) return {};
    std::scoped_lock lock{state.data_mutex};
    for (const core::DeviceId id : added) {
        const auto found = state.data.devices.find(id);
        // Refuses at the first device that is unknown or whose owner is not in `participants`; id
        // 7 gives "Gerät 7 gehört nicht dazu".
        if (found == state.data.devices.end() ||
            std::find(participants.begin(), participants.end(), found->second.user) == participants.end()) {
            return core::Err{ApiError::invalid_input(fmt::format("Gerät {} gehört nicht dazu", id))};
        }
    }
    return {};
}

}  // namespace

// The steps run in this order: parse, own device, added devices, draw the id, then the core rule
// under the community lock. An id drawn here is spent even when the rule refuses later.
Reply create_conversation(AppState& state, Frame& frame) {
    auto read = read_json<CreateConversation>(frame.body);
    if (!read) return core::Err{read.error()};
    auto& request = read.value();

    if (auto own = require_own_device(state, frame.user, request.device); !own) return core::Err{own.error()};
    // Participants are the invited members plus the caller, so the caller's other devices may be
    // added too.
    std::vector<core::UserId> participants = request.members;
    participants.push_back(frame.user);
    if (auto fits = check_added_devices(state, participants, request.added); !fits) return core::Err{fits.error()};
    const core::ConversationId id = state.draw_id();

    // Held until the return, so the rule, the commit and the events see one unchanged community.
    std::scoped_lock lock{state.community_mutex};
    std::optional<std::string_view> title;
    if (request.title) title = *request.title;
    auto created = core::actions::create_conversation(state.community, frame.user, id, request.members, title);
    if (!created) return core::Err{ApiError::from_core(created.error())};

    std::vector<core::Event> events;
    // Without a commit, a welcome or added devices are refused before anything is committed.
    if (!request.commit) {
        if (request.welcome || !request.added.empty()) {
            return core::Err{ApiError::invalid_input("Welcome nur mit Commit")};
        }
        events.emplace_back(std::move(created.value()));
    } else {
        // The commit rule runs unchanged against a community in which the conversation already
        // exists; the live community changes only by the one commit of both events below.
        core::Community scratch = state.community;
        // The whole community is copied for each creation that carries a commit; the first commit
        // is posted against epoch 0.
        scratch.apply(core::Event{created.value()});
        auto committed = core::actions::post_commit(scratch, frame.user, request.device, id, 0, *request.commit,
                                                    as_span(request.welcome), request.added);
        if (!committed) return core::Err{ApiError::from_core(committed.error())};
        // Creation goes first, so replaying the events finds the conversation before its commit.
        events.emplace_back(std::move(created.value()));
        events.emplace_back(std::move(committed.value()));
    }
    state.community_dirty = true;
    state.commit(std::move(events));
    return created_id_response(id);
}

// The route's id is the conversation's. Membership is checked and the members copied under one
// hold, the added devices are checked under the data lock, and then the rule runs under a second
// hold.
Reply post_commit(AppState& state, Frame& frame) {
    auto read = read_json<PostCommit>(frame.body);
    if (!read) return core::Err{read.error()};
    auto& request = read.value();

    if (auto own = require_own_device(state, frame.user, request.device); !own) return core::Err{own.error()};
    std::vector<core::UserId> participants;
    {
        std::scoped_lock lock{state.community_mutex};
        const auto found = state.community.conversations.find(frame.id);
        if (found == state.community.conversations.end() ||
            std::find(found->second.members.begin(), found->second.members.end(), frame.user) ==
                found->second.members.end()) {
            return core::Err{conversation_not_found()};
        }
        // Copied so that the data lock can be taken after the community lock is released.
        participants = found->second.members;
    }
    if (auto fits = check_added_devices(state, participants, request.added); !fits) return core::Err{fits.error()};

    // The rule tests membership, participation and the epoch again under this hold: of two
    // commits for one epoch exactly one gets through, the other learns the new epoch.
    std::scoped_lock lock{state.community_mutex};
    auto committed = core::actions::post_commit(state.community, frame.user, request.device, frame.id, request.epoch,
                                                request.commit, as_span(request.welcome), request.added);
    if (!committed) return core::Err{ApiError::from_core(committed.error())};
    state.community_dirty = true;
    std::vector<core::Event> events;
    events.emplace_back(std::move(committed.value()));
    state.commit(std::move(events));
    // 204 with no body, the same for every accepted commit.
    return Answer::no_content();
}

Reply list_commits(AppState& state, Frame& frame) {
    std::array<QueryNumber, 1> query{QueryNumber{"from", UINT64_MAX, std::nullopt}};
    if (auto read = read_query(frame.query, query); !read) return core::Err{read.error()};
    // A missing `from` reads as 0, which lists the whole retained log.
    const std::uint64_t from = query[0].value.value_or(0);

    {
        std::scoped_lock lock{state.community_mutex};
        // A non-participant gets the same not-found as for a missing conversation; the lock is
        // released before the data lock is taken.
        if (!core::is_conversation_participant(state.community.conversations, frame.id, frame.user)) {
            return core::Err{conversation_not_found()};
        }
    }
    std::vector<core::CommitEntry> entries;
    {
        std::scoped_lock lock{state.data_mutex};
        // A conversation with no log yet gives an empty array; the entries are copied under the
        // lock and written out after it is released.
        if (auto log = state.data.commits.find(frame.id); log != state.data.commits.end()) {
            for (const auto& entry : log->second) {
                // With from=3, entries of epochs 3, 4 and higher are kept, in the stored order.
                if (entry.epoch >= from) entries.push_back(entry);
            }
        }
    }
    std::string body;
    json::Writer w{body};
    w.begin_array();
    for (const auto& entry : entries) json::write(w, entry);
    w.end_array();
    return Answer::json(std::move(body));
}

// A caller who is not a member gets not_member, and a member outside the conversation gets
// unknown_channel with its id, unlike the not-found of the other routes.
Reply leave_conversation(AppState& state, Frame& frame) {
    std::scoped_lock lock{state.community_mutex};
    if (!state.community.members.contains(frame.user)) {
        return core::Err{ApiError::from_core(core::CoreError::not_member())};
    }
    if (!core::is_conversation_participant(state.community.conversations, frame.id, frame.user)) {
        return core::Err{ApiError::from_core(core::CoreError::unknown_channel(frame.id))};
    }
    state.community_dirty = true;
    std::vector<core::Event> events;
    events.emplace_back(core::ConversationLeft{frame.id, frame.user});
    state.commit(std::move(events));
    return Answer::no_content();
}

}  // namespace corvane::server::api::conversations
