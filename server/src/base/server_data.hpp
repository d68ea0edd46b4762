#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/access.hpp"
#include "core/src/accounts.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/join.hpp"
#include "server/src/base/records.hpp"
#include "server/src/base/seeded_hash.hpp"
#include "server/src/base/user_table.hpp"

// The records the shared state keeps beside the community, and the row writes a save owes the
// database: what the store reads and writes, apart from the state that guards them.
namespace corvane::server {

// One committed event with its place in the stream; shared by every subscriber.
struct SequencedEvent {
    core::Event event;
    std::uint64_t seq = 0;
    // Who could see what right after this event, for the kinds that change it: a connection
    // that reaches the event late judges by this, not by the community as it has become since.
    std::shared_ptr<const core::Access> access;
};

// The stored form of a new message: the commit keeps it, the save writes it.
core::Message stored_message(const core::MessageCreated& created);

// Who a row of the member tables belongs to.
struct AccountOwner {
    std::optional<core::UserId> operator()(const Account& account) const { return account.user; }
};
struct SessionOwner {
    std::optional<core::UserId> operator()(const Session& session) const { return session.user; }
};
struct DeviceOwner {
    std::optional<core::UserId> operator()(const Device& device) const { return device.user; }
};
struct BotOwner {  // a bot belongs to its account once it registered
    std::optional<core::UserId> operator()(const Bot& bot) const { return bot.user; }
};

using AccountTable =
    UserTable<std::unordered_map<std::string, Account, SeededHash, std::equal_to<>>, AccountOwner>;  // by user name
using SessionTable = UserTable<std::unordered_map<Digest, Session, SeededHash>, SessionOwner>;    // by token digest
using DeviceTable = UserTable<std::map<core::DeviceId, Device>, DeviceOwner>;
using BotTable = UserTable<std::map<std::uint64_t, Bot>, BotOwner>;
using InviteCodeTable = UserTable<std::unordered_map<Digest, core::InviteId, SeededHash>, NoOwner>;  // by code digest
using BotTokenTable = UserTable<std::unordered_map<Digest, std::uint64_t, SeededHash>, NoOwner>;    // digest -> bot id

// An optional value that knows whether it was written since the save last looked: reading is
// const, and every write is an assignment, so no writer can change it unseen.
template <class T>
class TrackedOptional {
public:
    TrackedOptional() = default;
    TrackedOptional(std::optional<T> value) : value_(std::move(value)) {}  // NOLINT: a loaded value converts
    TrackedOptional(const TrackedOptional& other) : value_(other.value_) {}
    TrackedOptional(TrackedOptional&& other) noexcept : value_(std::move(other.value_)) {}
    TrackedOptional& operator=(const TrackedOptional& other) { return *this = other.value_; }
    TrackedOptional& operator=(TrackedOptional&& other) noexcept { return *this = std::move(other.value_); }
    TrackedOptional& operator=(std::optional<T> value) noexcept(std::is_nothrow_move_assignable_v<std::optional<T>>) {
        value_ = std::move(value);
        changed_ = true;
        return *this;
    }
    ~TrackedOptional() = default;

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::optional<T>& get() const { return value_; }
    operator const std::optional<T>&() const { return value_; }  // NOLINT: reads as the optional it is

    bool operator==(const std::optional<T>& other) const { return value_ == other; }
    friend bool operator==(const TrackedOptional& a, const TrackedOptional& b) { return a.value_ == b.value_; }

    bool changed() const { return changed_; }
    bool take_changed() { return std::exchange(changed_, false); }

private:
    std::optional<T> value_;
    bool changed_ = false;
};

// Records beside the community. Guarded by the data mutex. Every table that reaches a section
// changes only through calls that mark it changed, so a save makes the text of a section again
// only when its table changed since the last one.
struct ServerData {
    std::optional<std::string> setup_token;        // memory only, while there is no owner
    TrackedOptional<std::string> server_password;  // PHC text
    AccountTable accounts;
    SessionTable sessions;
    InviteCodeTable invite_codes;
    JoinFailures join_failures;  // memory only
    BotTokenTable bot_tokens;
    // Per container, ascending message id. A deque: a busy channel's list grows under the data
    // lock, and a vector's growth would move the whole history while every request waits.
    std::map<core::Id, std::deque<core::Message>> messages;
    BotTable bots;
    DeviceTable devices;
    std::map<core::ConversationId, std::deque<core::CommitEntry>> commits;  // oldest first, capped

    // Removes the bots registered as that user; unregistered bots stay.
    void drop_bot_of_user(core::UserId user) { bots.erase_of_user(user); }
    // True when a bot whose token was never redeemed holds exactly this name; a registered
    // bot's name is held by its account instead.
    bool bot_holds_username(std::string_view name) const;
};

// Row writes the next save owes the database. Guarded by the pending mutex.
struct PendingWrites {
    std::set<std::pair<core::Id, core::MessageId>> messages;  // (container, message)
    std::set<core::ConversationId> commits;
    std::set<core::Id> removed;  // containers whose rows all go

    // Puts back what a failed save took; entries added meanwhile stay, duplicates merge.
    void restore(PendingWrites taken);
    bool operator==(const PendingWrites&) const = default;
};

// The content of a message row as the commit left it, caught at the change itself so that a
// save takes a whole second of chat by swapping one vector instead of looking every message
// up while requests wait for the locks.
struct ChangedMessage {
    core::Id container = 0;
    core::MessageId id = 0;
    std::shared_ptr<const SequencedEvent> created;  // a new message: its event holds every field
    std::shared_ptr<const core::Message> changed;   // a later change: the message as it then stood
    // Neither: the container was removed and the row goes.
};

// Guarded by the pending mutex, beside PendingWrites.
struct ChangedMessages {
    // In commit order: a later entry for a row supersedes earlier ones. A deque, so a busy second's
    // growing list is never moved while the commit holds the locks.
    std::deque<ChangedMessage> rows;
    // Pending message rows the commit added, each with an entry in `rows`. When it equals the
    // size of the pending set, `rows` describes every pending row; a row marked any other way
    // (tests that edit the data directly) makes the save read the stored messages instead.
    std::size_t covered = 0;

    // The container's rows are gone: every entry of it becomes a delete.
    void drop_container(core::Id container);
};

}  // namespace corvane::server
