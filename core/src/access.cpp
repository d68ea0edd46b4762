#include "core/src/access.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace corvane::core {
namespace {

// Small enough that copying a changed part costs little, large enough that a snapshot of a big
// community holds few parts.
constexpr std::size_t kPartSize = 256;

using Participants = Access::Participants;

Id key_of(const Member& member) { return member.user; }
Id key_of(const Participants& participants) { return participants.id; }

bool same(const Member& kept, UserId id, const MemberInfo& live) {
    return kept.user == id && kept.assignments == live.assignments;
}
bool same(const Participants& kept, ConversationId id, const Conversation& live) {
    return kept.id == id && kept.members == live.members;
}
Member entry(UserId id, const MemberInfo& live) { return Member{id, live.assignments}; }
Participants entry(ConversationId id, const Conversation& live) { return Participants{id, live.members}; }

// Adds the live entries [from, to) as new parts, the first starting at `start`, later ones at
// their own first id.
template <class Entry, class Iterator>
void add_parts(Access::Parts<Entry>& out, Id start, Iterator from, Iterator to) {
    auto part = std::make_shared<std::vector<Entry>>();
    for (auto it = from; it != to; ++it) {
        if (part->size() == kPartSize) {
            out.starts.push_back(start);
            out.parts.push_back(std::move(part));
            part = std::make_shared<std::vector<Entry>>();
            start = it->first;
        }
        part->push_back(entry(it->first, it->second));
    }
    out.starts.push_back(start);
    out.parts.push_back(std::move(part));
}

// Walks the live map once along the ranges of `previous`: a range whose entries are all as they
// were keeps its part, any other gets a fresh one.
template <class Entry, class Map>
Access::Parts<Entry> parts_of(const Map& live, const Access::Parts<Entry>* previous) {
    Access::Parts<Entry> out;
    if (previous == nullptr || previous->parts.empty()) {
        add_parts(out, 0, live.begin(), live.end());
        return out;
    }
    auto it = live.begin();
    const auto n = previous->parts.size();
    for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        const Id end = last ? 0 : previous->starts[i + 1];
        const auto& kept = *previous->parts[i];
        const auto from = it;
        std::size_t count = 0;
        bool unchanged = true;
        for (; it != live.end() && (last || it->first < end); ++it, ++count) {
            unchanged = unchanged && count < kept.size() && same(kept[count], it->first, it->second);
        }
        if (unchanged && count == kept.size()) {
            out.starts.push_back(previous->starts[i]);
            out.parts.push_back(previous->parts[i]);
        } else if (count != 0 || out.parts.empty()) {
            add_parts(out, previous->starts[i], from, it);
        }
        // An emptied range after the first joins the one before it, which holds nothing of it.
    }
    return out;
}

template <class Entry>
std::size_t count_shared(const Access::Parts<Entry>& a, const Access::Parts<Entry>& b) {
    std::set<const void*> theirs;
    for (const auto& part : b.parts) theirs.insert(part.get());
    return static_cast<std::size_t>(std::count_if(a.parts.begin(), a.parts.end(),
                                                  [&](const auto& part) { return theirs.contains(part.get()); }));
}

}  // namespace

bool changes_view(const Event& event) {
    return std::visit([](const auto& e) { return kChangesView<std::decay_t<decltype(e)>>; }, event);
}

template <class Entry>
const Entry* Access::Parts<Entry>::find(Id id) const {
    if (parts.empty()) return nullptr;
    // starts[0] is 0, so some part's range holds every id.
    const auto at = std::upper_bound(starts.begin(), starts.end(), id) - starts.begin() - 1;
    const auto& part = *parts[static_cast<std::size_t>(at)];
    auto it = std::lower_bound(part.begin(), part.end(), id, [](const Entry& e, Id key) { return key_of(e) < key; });
    return it != part.end() && key_of(*it) == id ? &*it : nullptr;
}

std::shared_ptr<const Access> Access::of(const Community& community, const Access* previous) {
    auto access = std::make_shared<Access>();
    access->server_ = community.server;
    for (const auto& [id, category] : community.categories) access->categories_.insert(access->categories_.end(), id);
    for (const auto& [id, channel] : community.channels) {
        access->channels_.emplace_hint(access->channels_.end(), id, static_cast<const Channel&>(channel));
    }
    access->members_ = parts_of(community.members, previous ? &previous->members_ : nullptr);
    access->conversations_ = parts_of(community.conversations, previous ? &previous->conversations_ : nullptr);
    return access;
}

const Member* Access::member(UserId user) const { return members_.find(user); }

bool Access::is_member(UserId user) const { return member(user) != nullptr; }

Permissions Access::base_permissions(UserId user) const {
    const Member* m = member(user);
    return m ? server_.base_permissions(*m) : Permissions::none();
}

bool Access::is_participant(ConversationId conversation, UserId user) const {
    const Participants* p = conversations_.find(conversation);
    return p && std::find(p->members.begin(), p->members.end(), user) != p->members.end();
}

Permissions Access::channel_permissions(UserId user, Id channel_or_conversation) const {
    const Member* m = member(user);
    // Conversations first: only taking part counts there.
    if (conversations_.find(channel_or_conversation)) {
        if (m && is_participant(channel_or_conversation, user)) {
            return Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY | Permissions::SEND_MESSAGES;
        }
        return Permissions::none();
    }
    auto channel = channels_.find(channel_or_conversation);
    if (!m || channel == channels_.end()) return Permissions::none();
    return server_.channel_permissions(*m, channel->second);
}

bool Access::can_view_category(UserId user, CategoryId category) const {
    const Member* m = member(user);
    if (!m || !categories_.contains(category)) return false;
    return server_.can_view_category(*m, category, channels_);
}

std::set<Id> Access::visible_channels(UserId user) const {
    std::set<Id> visible;
    if (const Member* m = member(user)) {
        for (const auto& [id, channel] : channels_) {
            if (server_.channel_permissions(*m, channel).contains(Permissions::VIEW_CHANNEL)) {
                visible.insert(visible.end(), id);
            }
        }
    }
    for (const auto& part : conversations_.parts) {
        for (const auto& conversation : *part) {
            if (std::find(conversation.members.begin(), conversation.members.end(), user) != conversation.members.end()) {
                visible.insert(conversation.id);
            }
        }
    }
    return visible;
}

std::set<CategoryId> Access::visible_categories(UserId user) const {
    std::set<CategoryId> visible;
    const Member* m = member(user);
    if (!m) return visible;
    for (auto id : categories_) {
        if (server_.can_view_category(*m, id, channels_)) visible.insert(visible.end(), id);
    }
    return visible;
}

std::size_t Access::shared_parts(const Access& other) const {
    return count_shared(members_, other.members_) + count_shared(conversations_, other.conversations_);
}

}  // namespace corvane::core
