#include "server/src/api/messages.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/emoji_key_parse.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/mentions.hpp"
#include "core/src/message_rules.hpp"
#include "core/src/conversations.hpp"
#include "core/src/permissions.hpp"
#include "core/src/uploads.hpp"
#include "core/src/utf8.hpp"
#include "server/src/api/query.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::messages {
namespace {

// Room for a typical message in a history page; longer ones grow the buffer.
constexpr std::size_t kPageBytesPerMessage = 256;

struct SendMessage {
    std::string content;
    std::vector<std::uint64_t> attachments;
    std::optional<core::Bytes> ciphertext;
};

}  // namespace
}  // namespace corvane::server::api::messages

namespace corvane::json {
using corvane::server::api::messages::SendMessage;
template <>
inline constexpr auto form<SendMessage> = record<SendMessage>(
    "SendMessage", field("content", &SendMessage::content).or_default(),
    field("attachments", &SendMessage::attachments).or_default(),
    field("ciphertext", &SendMessage::ciphertext, optional_of(base64)).or_default());
}  // namespace corvane::json

namespace corvane::server::api::messages {
namespace {

using core::Permissions;

// Hidden and missing containers answer alike, so nobody learns which ids exist.
ApiError channel_not_found() { return ApiError::of(ErrorCode::not_found, "Kanal nicht gefunden"); }

ApiError path_error() { return ApiError::invalid_input("ungültiger Pfad"); }

Answer created_id(std::uint64_t id) {
    std::string body;
    body.reserve(32);
    json::Writer w{body};
    w.begin_object();
    w.key("id");
    w.number(id);
    w.end_object();
    return Answer::json(std::move(body), 201);
}

// The plaintext branch, under the community lock: rules, attachments, mentions.
core::Result<core::MessageCreated, ApiError> plain_message(const core::Community& community, core::UserId author,
                                                          core::Id container, core::MessageId id,
                                                          SendMessage& request) {
    const auto now = now_ms();
    if (auto allowed = core::actions::check_plain_message(community, author, container, request.content,
                                                          !request.attachments.empty());
        !allowed) {
        return core::Err{ApiError::from_file(core::FileError::core(allowed.error()))};
    }
    // Only after the permission test, so a caller who may not write learns nothing of the files.
    if (request.attachments.size() > kMaxAttachments) {
        return core::Err{ApiError::from_file(core::FileError::too_many_attachments(kMaxAttachments))};
    }
    std::vector<core::Attachment> attachments;
    attachments.reserve(request.attachments.size());
    for (std::size_t i = 0; i < request.attachments.size(); ++i) {
        const core::FileId file = request.attachments[i];
        const auto meta = community.files.find(file);
        // Someone else's upload looks exactly like a missing one.
        if (meta == community.files.end() || meta->second.uploader != author) {
            return core::Err{ApiError::from_file(core::FileError::not_found(file))};
        }
        const auto earlier = request.attachments.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::find(request.attachments.begin(), earlier, file) != earlier ||
            !core::file_usages(community, file).empty()) {
            return core::Err{ApiError::from_file(core::FileError::in_use(file))};
        }
        attachments.push_back(
            core::Attachment{file, meta->second.name, meta->second.content_type, meta->second.size});
    }

    auto parsed = core::mentions::parse(request.content);
    std::erase_if(parsed.users, [&](core::UserId user) { return !community.members.contains(user); });
    const bool everyone = parsed.everyone && community.channel_permissions(author, container)
                                                 .contains(Permissions::MENTION_EVERYONE);

    core::MessageCreated event;
    event.message = id;
    event.channel = container;
    event.author = author;
    event.body = core::Plaintext{std::move(request.content)};
    event.attachments = std::move(attachments);
    event.timestamp_ms = now;
    event.mentions = std::move(parsed.users);
    event.mention_everyone = everyone;
    return event;
}

Reply set_reaction(AppState& state, const Frame& frame, core::ReactionChange change) {
    // The three segments are read together; none of them goes through the single-id reader.
    const auto container_text = frame.param("id");
    const auto message_text = frame.param("message");
    const auto emoji = frame.param("emoji");
    if (!container_text || !message_text || !emoji) return core::Err{path_error()};
    const auto container = parse_path_id(*container_text);
    const auto message = parse_path_id(*message_text);
    if (!container || !message || !core::utf8::is_valid(*emoji)) return core::Err{path_error()};
    // Before any lock: a malformed key costs nobody a wait.
    if (!core::parse_emoji_key(*emoji)) return core::Err{ApiError::from_core(core::CoreError::invalid_emoji())};

    std::scoped_lock lock{state.community_mutex};
    std::optional<core::Event> event;
    {
        std::scoped_lock data_lock{state.data_mutex};
        // The rule looks the message up in what it is given; the stored list is no contiguous
        // range, so it gets just that message, found from the newest end as the rule would.
        std::span<const core::Message> stored;
        if (auto list = state.data.messages.find(*container); list != state.data.messages.end()) {
            const auto& messages = list->second;
            auto found = std::find_if(messages.rbegin(), messages.rend(),
                                      [&](const core::Message& m) { return m.id == *message; });
            if (found != messages.rend()) stored = std::span<const core::Message>{&*found, 1};
        }
        auto decided = core::actions::set_reaction(state.community, stored, frame.user, *container, *message, *emoji,
                                                   change);
        if (!decided) {
            if (std::holds_alternative<core::ChannelHidden>(decided.error())) return core::Err{channel_not_found()};
            return core::Err{ApiError::from_core(std::get<core::CoreError>(decided.error()))};
        }
        event = std::move(decided.value());
    }
    // Nothing changes: nothing is published and the community is not marked for saving.
    if (!event) return Answer::no_content();
    state.community_dirty = true;
    std::vector<core::Event> events;
    events.push_back(std::move(*event));
    state.commit(std::move(events));
    return Answer::no_content();
}

}  // namespace

Reply send_message(AppState& state, Frame& frame) {
    auto read = read_json<SendMessage>(frame.body);
    if (!read) return core::Err{read.error()};
    SendMessage& request = read.value();
    const core::Id container = frame.id;

    std::scoped_lock lock{state.community_mutex};
    // Drawn under the lock that also appends the message, so every container's list stays in
    // ascending id order and history can page by binary search. A refused send uses its id up.
    const core::MessageId id = state.draw_id();
    const auto& community = state.community;
    if (!community.channel_permissions(frame.user, container).contains(Permissions::VIEW_CHANNEL)) {
        return core::Err{channel_not_found()};
    }

    core::MessageCreated event;
    if (request.ciphertext) {
        if (!request.content.empty() || !request.attachments.empty()) {
            return core::Err{ApiError::invalid_input("Ciphertext ohne Text und Anhänge")};
        }
        auto made = core::actions::send_encrypted_message(community, frame.user, container, id, *request.ciphertext,
                                                          now_ms());
        if (!made) return core::Err{ApiError::from_core(made.error())};
        event = std::move(made.value());
    } else {
        auto made = plain_message(community, frame.user, container, id, request);
        if (!made) return core::Err{std::move(made.error())};
        event = std::move(made.value());
    }

    state.community_dirty = true;
    std::vector<core::Event> events;
    events.emplace_back(std::move(event));
    state.commit(std::move(events));
    return created_id(id);
}

Reply list_messages(AppState& state, Frame& frame) {
    std::array<QueryNumber, 2> query{QueryNumber{"before", UINT64_MAX, std::nullopt}, QueryNumber{"limit", UINT32_MAX, std::nullopt}};
    if (auto read = read_query(frame.query, query); !read) return core::Err{read.error()};
    const auto& before = query[0].value;
    const auto limit = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(query[1].value.value_or(kMessagePageDefault), 1, kMessagePageMax));

    {
        std::scoped_lock lock{state.community_mutex};
        const auto permissions = state.community.channel_permissions(frame.user, frame.id);
        if (!permissions.contains(Permissions::VIEW_CHANNEL)) return core::Err{channel_not_found()};
        if (!permissions.contains(Permissions::READ_HISTORY)) return Answer::json("[]");
    }

    // The page is written straight from the stored list, under the data lock: copying fifty
    // messages first would take the allocator once per text for every request, while every
    // other request waits for that lock. The buffer is sized before the lock is taken.
    std::string body;
    body.reserve(kPageBytesPerMessage * limit + 64);
    json::Writer w{body};
    w.begin_array();
    {
        std::scoped_lock lock{state.data_mutex};
        if (auto list = state.data.messages.find(frame.id); list != state.data.messages.end()) {
            const auto& messages = list->second;
            auto end = messages.end();
            if (before) {
                end = std::lower_bound(messages.begin(), messages.end(), *before,
                                       [](const core::Message& m, core::MessageId id) { return m.id < id; });
            }
            const auto available = static_cast<std::size_t>(end - messages.begin());
            for (auto it = end - static_cast<std::ptrdiff_t>(std::min(limit, available)); it != end; ++it) {
                json::write(w, *it);
            }
        }
    }
    w.end_array();
    return Answer::json(std::move(body));
}

Reply add_reaction(AppState& state, Frame& frame) { return set_reaction(state, frame, core::ReactionChange::add); }

Reply remove_reaction(AppState& state, Frame& frame) {
    return set_reaction(state, frame, core::ReactionChange::remove);
}

}  // namespace corvane::server::api::messages
