#include "server/src/state/app_state.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include "core/src/join.hpp"
#include "core/src/permissions.hpp"
#include "server/src/base/log.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server {
namespace {

constexpr std::string_view kTarget = "corvane_server::state";
// What a voice place needs in its channel, as a join does.
constexpr core::Permissions kVoiceAccess = core::Permissions::VIEW_CHANNEL | core::Permissions::JOIN_VOICE;

// Chat traffic is frequent and never changes who may send video, so it skips the voice step.
bool touches_voice(const core::Event& event) {
    return !std::holds_alternative<core::MessageCreated>(event) &&
           !std::holds_alternative<core::ReactionAdded>(event) &&
           !std::holds_alternative<core::ReactionRemoved>(event);
}

// Newest first: reactions mostly target recent messages.
core::Message* find_message(ServerData& data, core::Id container, core::MessageId id) {
    auto list = data.messages.find(container);
    if (list == data.messages.end()) return nullptr;
    auto& messages = list->second;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

}  // namespace

std::uint64_t now_ms() {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

bool ServerData::bot_holds_username(std::string_view name) const {
    return std::any_of(bots.begin(), bots.end(),
                       [&](const auto& entry) { return !entry.second.user && entry.second.username == name; });
}

void PendingWrites::restore(PendingWrites taken) {
    messages.merge(taken.messages);
    commits.merge(taken.commits);
    removed.merge(taken.removed);
}

std::shared_ptr<AppState> AppState::create(Init init) { return std::make_shared<AppState>(std::move(init)); }

namespace {
std::vector<ClientAddr> proxy_addresses(const std::vector<IpAddr>& proxies) {
    std::vector<ClientAddr> addresses;
    for (const auto& ip : proxies) {
        if (ip.family == IpAddr::Family::v4) {
            addresses.push_back(ClientAddr::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}));
        } else {
            addresses.push_back(ClientAddr::v6(ip.bytes));
        }
    }
    return addresses;
}
}  // namespace

AppState::AppState(Init init)
    : store(std::move(init.store)),
      config(std::move(init.config)),
      trusted_proxies(proxy_addresses(config.trusted_proxies)),
      community(std::move(init.community)),
      data(std::move(init.data)),
      next_id(init.next_id),
      next_seq(init.next_seq) {
    // Only an instance without owner has a setup token, and never one from an earlier run.
    data.setup_token.reset();
    if (community.server.owner == 0) data.setup_token = new_token().token;
    if (store) {
        // From here on the member tables note their changes, and the save copies only those
        // under the data lock; the mirror starts as the tables stand, before anyone waits.
        data.accounts.start_noting();
        data.sessions.start_noting();
        data.devices.start_noting();
        persist::ServerDataCopy copy;
        persist::take_server_data(data, copy, owed_sections_, true);
        persist::update_mirror(save_mirror_, copy);
    }
}

std::optional<core::UserId> AppState::session_user(std::string_view token) {
    const auto digest = sha256(token);  // outside the lock: every signed-in request takes it
    std::scoped_lock lock{data_mutex};
    auto found = data.sessions.find(digest);
    if (found == data.sessions.end()) return std::nullopt;
    return found->second.user;
}

void AppState::set_sfu(SfuLink link) {
    std::scoped_lock lock{voice_mutex};
    voice.sfu = std::move(link);
}

void AppState::commit(std::vector<core::Event> events) {
    // The voice step may end places whose voice states must then be cleared. Those clears are
    // one more round here, not a nested commit through clear_voice_state, which would take the
    // community lock the caller holds. They end no further place (only their own users lost
    // one), so a second round is the last.
    while (!events.empty()) {
        bool voice_step = false;
        for (auto& event : events) {
            community.apply(event);
            voice_step = voice_step || touches_voice(event);
            // Drawn before the side effects, still under the community lock, so numbers rise in
            // the order events are applied; the shared record lets the save keep a new message's
            // content without copying it. Subscribers see it only once it is sent below.
            const auto seq = next_seq.fetch_add(1);
            // Made here, under the lock that applied the event, so it shows exactly the state
            // right after it; only the rare kinds that change rights pay for it, and only for what
            // the events since the last one changed.
            access_changes_.note(event);
            std::shared_ptr<const core::Access> access;
            if (core::needs_access(event)) {
                access_ = access_ ? core::Access::of(community, *access_, access_changes_) : core::Access::of(community);
                access_changes_ = {};
                access = access_;
            }
            auto sequenced =
                std::make_shared<const SequencedEvent>(SequencedEvent{std::move(event), seq, std::move(access)});
            {
                std::scoped_lock data_lock{data_mutex};
                std::scoped_lock pending_lock{pending_mutex};
                apply_side_effects(sequenced);
            }
            this->events.send(std::move(sequenced));
        }
        if (!voice_step) return;
        events = sync_voice_access();
    }
}

void AppState::apply_side_effects(const std::shared_ptr<const SequencedEvent>& sequenced) {
    const core::Event& event = sequenced->event;
    // Every row the commit marks also gets its content, so the save need not look it up. A
    // state without a store never saves, and would only pile the contents up.
    auto mark_created = [&](core::Id container, core::MessageId id) {
        const bool added = pending.messages.emplace(container, id).second;
        if (!store) return;
        if (added) ++changed_messages.covered;
        changed_messages.rows.push_back({container, id, sequenced, nullptr});
    };
    auto mark_changed = [&](core::Id container, const core::Message& message) {
        const bool added = pending.messages.emplace(container, message.id).second;
        if (!store) return;
        if (added) ++changed_messages.covered;
        changed_messages.rows.push_back(
            {container, message.id, nullptr, std::make_shared<const core::Message>(message)});
    };
    auto drop_container = [this](core::Id id) {
        data.commits.erase(id);
        data.messages.erase(id);
        pending.removed.insert(id);
        changed_messages.drop_container(id);
    };
    auto clean_up = [this, &drop_container] {
        // Containers that no longer exist (a conversation that lost its last member) lose their
        // stored rows; commit logs first, then message lists.
        std::vector<core::Id> gone;
        auto is_gone = [this](core::Id id) {
            return !community.channels.contains(id) && !community.conversations.contains(id);
        };
        for (const auto& [id, log] : data.commits) {
            if (is_gone(id)) gone.push_back(id);
        }
        for (const auto& [id, list] : data.messages) {
            if (is_gone(id)) gone.push_back(id);
        }
        for (auto id : gone) drop_container(id);
        // Devices of users who are no members any more go; found through the owners, not a
        // walk over every device.
        std::vector<core::UserId> orphaned;
        for (const auto& [user, devices] : data.devices.owners()) {
            if (!community.members.contains(user)) orphaned.push_back(user);
        }
        if (!orphaned.empty()) {
            data_dirty = true;
            for (auto user : orphaned) data.devices.erase_of_user(user);
        }
    };
    auto forget_user = [this](core::UserId user) {
        data.sessions.erase_of_user(user);
        data.accounts.erase_of_user(user);
        data.drop_bot_of_user(user);
    };

    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, core::MemberLeft>) {
                clean_up();
                data_dirty = true;
                data.drop_bot_of_user(e.user);
            } else if constexpr (std::is_same_v<E, core::BotRemoved>) {
                clean_up();
                data_dirty = true;
                forget_user(e.user);
            } else if constexpr (std::is_same_v<E, core::MemberBanned>) {
                clean_up();
                data_dirty = true;
                data.sessions.erase_of_user(e.ban.user);
                data.drop_bot_of_user(e.ban.user);
            } else if constexpr (std::is_same_v<E, core::MemberUnbanned>) {
                data_dirty = true;
                forget_user(e.user);
            } else if constexpr (std::is_same_v<E, core::ConversationLeft>) {
                // Nobody's membership changed: only this conversation can be gone.
                const auto id = e.conversation;
                const bool stored = data.commits.contains(id) || data.messages.contains(id);
                if (stored && !community.conversations.contains(id)) drop_container(id);
            } else if constexpr (std::is_same_v<E, core::ChannelDeleted>) {
                data.messages.erase(e.channel);
                pending.removed.insert(e.channel);
                changed_messages.drop_container(e.channel);
            } else if constexpr (std::is_same_v<E, core::InviteRevoked>) {
                data_dirty = true;
                data.invite_codes.erase_if([&](const auto&, core::InviteId id) { return id == e.invite; });
            } else if constexpr (std::is_same_v<E, core::MessageCreated>) {
                if (auto bot = data.bots.first_of(e.author); bot != data.bots.end()) {
                    data.bots.update(bot, [&](Bot& b) {
                        ++b.stats.messages_sent;
                        b.stats.last_message_ms = e.timestamp_ms;
                    });
                }
                mark_created(e.channel, e.message);
                auto& list = data.messages[e.channel];
                // Ids are drawn before the community lock, so a message may overtake an older one;
                // it goes before every stored message with a larger id.
                auto at = list.end();
                while (at != list.begin() && std::prev(at)->id > e.message) --at;
                list.insert(at, stored_message(e));
            } else if constexpr (std::is_same_v<E, core::ReactionAdded>) {
                auto* message = find_message(data, e.channel, e.message);
                if (!message) return;
                auto reaction = std::find_if(message->reactions.begin(), message->reactions.end(),
                                             [&](const core::Reaction& r) { return r.emoji == e.emoji; });
                if (reaction == message->reactions.end()) {
                    message->reactions.push_back(core::Reaction{e.emoji, {e.user}});
                } else if (std::find(reaction->users.begin(), reaction->users.end(), e.user) ==
                           reaction->users.end()) {
                    reaction->users.push_back(e.user);
                }
                mark_changed(e.channel, *message);
            } else if constexpr (std::is_same_v<E, core::ReactionRemoved>) {
                auto* message = find_message(data, e.channel, e.message);
                if (!message) return;
                for (auto& reaction : message->reactions) {
                    if (reaction.emoji == e.emoji) std::erase(reaction.users, e.user);
                }
                std::erase_if(message->reactions, [](const core::Reaction& r) { return r.users.empty(); });
                mark_changed(e.channel, *message);
            } else if constexpr (std::is_same_v<E, core::FileDeleted>) {
                for (auto& [container, list] : data.messages) {
                    for (auto& message : list) {
                        auto removed = std::erase_if(message.attachments,
                                                     [&](const core::Attachment& a) { return a.id == e.file; });
                        if (removed > 0) mark_changed(message.channel, message);
                    }
                }
            } else if constexpr (std::is_same_v<E, core::ConversationCommitted>) {
                auto& log = data.commits[e.conversation];
                log.push_back(core::CommitEntry{e.epoch, e.sender, e.device, e.commit, e.welcome, e.added});
                while (log.size() > kCommitLogLimit) log.pop_front();
                pending.commits.insert(e.conversation);
            }
        },
        event);
}

void AppState::set_owner(core::UserId user, core::Profile profile) {
    std::scoped_lock lock{community_mutex};
    community_dirty = true;
    community.server.owner = user;
    log::info(kTarget, "„{}“ ist jetzt Owner dieser Instanz", profile.username);
    log::debug(kTarget, "Owner hat die Benutzer-ID {}", user);
    commit(core::actions::join_events(community, user, profile));
}

std::vector<core::Event> AppState::sync_voice_access() {
    Addressed messages;
    std::vector<core::Event> clears;
    bool posted = false;
    {
        std::scoped_lock lock{voice_mutex};
        if (!voice.sfu) return {};
        sfu::SharedRouter* router = voice.sfu->router.get();
        std::vector<core::UserId> placed;

        // One pass over every place, each member's rights in its channel computed once. A place
        // lasts only while the voice state names its room and the member may still see and join
        // that channel: a deleted channel, an override or a lost role ends it. Every place gets
        // mute and deafen as at join (without SPEAK counts as muted), and the video streams its
        // voice state asks for and its rights allow; for one that ends, that is moot.
        std::vector<std::uint64_t> ending;
        std::vector<core::ChannelId> streams_changed;
        for (auto& [channel, room] : voice.rooms) {
            bool changed = false;
            for (auto& member : room.members) {
                placed.push_back(member.user);
                const auto state = community.voice_states.find(member.user);
                const bool has_state = state != community.voice_states.end();
                const auto permissions = community.channel_permissions(member.user, channel);
                if (!has_state || state->second.channel != channel || !permissions.contains(kVoiceAccess)) {
                    ending.push_back(member.connection);
                }
                const bool may_stream =
                    has_state && state->second.self_stream && permissions.contains(core::Permissions::STREAM);
                const bool may_video =
                    has_state && state->second.self_video && permissions.contains(core::Permissions::VIDEO);
                const auto info = community.members.find(member.user);
                const bool server_muted = info != community.members.end() && info->second.server_muted;
                const bool deafened = info != community.members.end() && info->second.server_deafened;
                const bool muted = server_muted || deafened || !permissions.contains(core::Permissions::SPEAK);
                if (member.muted != muted) {
                    member.muted = muted;
                    if (router) router->set_muted(member.participant, muted);
                }
                if (member.deafened != deafened) {
                    member.deafened = deafened;
                    if (router) router->set_deafened(member.participant, deafened);
                }
                if (member.may_stream != may_stream || member.may_video != may_video) {
                    member.may_stream = may_stream;
                    member.may_video = may_video;
                    changed = true;
                }
            }
            if (changed) streams_changed.push_back(channel);
        }

        // The ones ended are told as by a moderator's disconnect. They end together: a room that
        // loses several places hands its group over once, as it stands after all of them are
        // gone, so the next leader is never handed a member that ends in this same step.
        for (auto& left : voice.leave_together(ending)) {
            // Whoever left the community is closed by that very event, or has no session left;
            // a notice of ours could only come before the dispatch that says why.
            if (community.members.contains(left.user)) {
                messages.emplace_back(left.connection, VoiceMessage::Removed{left.channel});
            }
            for (auto& message : left.messages) messages.push_back(std::move(message));
            if (community.voice_states.contains(left.user)) {
                clears.emplace_back(core::VoiceStateChanged{left.user, std::nullopt, false, false, false, false});
            }
        }

        // After the leaves, so a room's sync sees only the places that stay.
        if (router) {
            for (const auto channel : streams_changed) {
                if (auto room = voice.rooms.find(channel); room != voice.rooms.end()) {
                    VoiceRooms::sync_sfu(room->second.members, *router);
                }
            }
        }

        // A voice state without a place (a move's, until its client joins the target) obeys the
        // same rights: one its user may no longer see or join goes, or nothing else ever clears it.
        std::ranges::sort(placed);
        for (const auto& [user, voice_state] : community.voice_states) {
            if (std::ranges::binary_search(placed, user)) continue;
            if (community.channel_permissions(user, voice_state.channel).contains(kVoiceAccess)) continue;
            clears.emplace_back(core::VoiceStateChanged{user, std::nullopt, false, false, false, false});
            voice.forget_moves_of(user);
        }
        posted = !messages.empty();
        voice.post(std::move(messages));
    }
    // Under the community lock the caller holds, but not under voice.
    if (posted) flush_voice();
    return clears;
}

}  // namespace corvane::server
