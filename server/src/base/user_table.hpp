#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/ids.hpp"

// A table whose rows each belong to at most one user, with every user's keys kept beside it:
// one member's sessions, account, devices or bots are found without walking everyone's rows
// while every other request waits for the data lock.
namespace corvane::server {

// `Map` is the table itself (a standard map or hash map); `OwnerOf` gives a row's user, or none
// for a row that belongs to nobody yet (a bot before it registers).
//
// Rows change only through the table, so the index cannot fall behind: reading hands out
// const access, and a row's value changes through update(), which moves the row in the index
// when its owner changed. For the same reason the table knows whether anything changed since
// the save last looked, so a save leaves the section of an untouched table alone; a table whose
// rows belong to nobody (`NoOwner`) is kept this way for that alone. A table can also note the
// keys it changes, so that a save copies only what changed since the last one instead of every
// row.
template <class Map, class OwnerOf>
class UserTable {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using const_iterator = typename Map::const_iterator;
    using Keys = std::set<key_type>;
    using owner_of = OwnerOf;

    // What changed since the last take: every row (`everything`), or the keys in `keys`, each
    // possibly more than once, in the order of the changes.
    struct Changes {
        bool everything = false;
        std::vector<key_type> keys;
    };

    UserTable() = default;
    UserTable(Map rows) : rows_(std::move(rows)) { reindex(); }  // NOLINT: a loaded table converts
    // A new table notes nothing and has no change to report; a table that takes other rows has
    // changed everywhere.
    UserTable(const UserTable& other) : rows_(other.rows_), by_user_(other.by_user_) {}
    UserTable(UserTable&& other) noexcept : rows_(std::move(other.rows_)), by_user_(std::move(other.by_user_)) {}
    UserTable& operator=(const UserTable& other) {
        if (this != &other) replace(other.rows_, other.by_user_);
        return *this;
    }
    UserTable& operator=(UserTable&& other) noexcept {
        if (this != &other) replace(std::move(other.rows_), std::move(other.by_user_));
        return *this;
    }
    UserTable& operator=(Map rows) {
        rows_ = std::move(rows);
        reindex();
        note_everything();
        return *this;
    }
    ~UserTable() = default;

    const_iterator begin() const { return rows_.begin(); }
    const_iterator end() const { return rows_.end(); }
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    template <class K>
    const_iterator find(const K& key) const {
        return rows_.find(key);
    }
    template <class K>
    bool contains(const K& key) const {
        return rows_.find(key) != rows_.end();
    }
    template <class K>
    std::size_t count(const K& key) const {
        return contains(key) ? 1 : 0;
    }
    const mapped_type& at(const key_type& key) const { return rows_.at(key); }
    const Map& rows() const { return rows_; }
    friend bool operator==(const UserTable& a, const UserTable& b) { return a.rows_ == b.rows_; }

    // The keys of one user's rows, in key order; empty for a user without rows.
    const Keys& keys_of(core::UserId user) const {
        static const Keys none;
        auto found = by_user_.find(user);
        return found == by_user_.end() ? none : found->second;
    }
    // The row of the user with the smallest key, or end().
    const_iterator first_of(core::UserId user) const {
        const auto& keys = keys_of(user);
        return keys.empty() ? rows_.end() : rows_.find(*keys.begin());
    }
    // Every user with at least one row, with that user's keys.
    const std::unordered_map<core::UserId, Keys>& owners() const { return by_user_; }

    // Inserts when the key is free; an existing row stays as it is.
    std::pair<const_iterator, bool> emplace(const key_type& key, mapped_type value) {
        auto [at, inserted] = rows_.try_emplace(key, std::move(value));
        if (inserted) {
            index(at->first, at->second);
            note(key);
        }
        return {at, inserted};
    }
    std::pair<const_iterator, bool> insert_or_assign(const key_type& key, mapped_type value) {
        auto at = rows_.find(key);
        if (at == rows_.end()) return emplace(key, std::move(value));
        unindex(at->first, at->second);
        at->second = std::move(value);
        index(at->first, at->second);
        note(key);
        return {at, false};
    }

    // `table[key] = value` stores the row whether or not the key was taken.
    class Slot {
    public:
        Slot& operator=(mapped_type value) {
            table_.insert_or_assign(key_, std::move(value));
            return *this;
        }

    private:
        friend class UserTable;
        Slot(UserTable& table, key_type key) : table_(table), key_(std::move(key)) {}
        UserTable& table_;
        key_type key_;
    };
    Slot operator[](key_type key) { return Slot{*this, std::move(key)}; }

    // Changes the row at `at` through `change(mapped_type&)`; an owner it changed moves in the index.
    template <class Change>
    void update(const_iterator at, Change&& change) {
        assert(at != rows_.end());
        auto row = rows_.erase(at, at);  // the same element, writable
        const auto before = OwnerOf{}(row->second);
        change(row->second);
        const auto after = OwnerOf{}(row->second);
        if (before != after) {
            if (before) drop_key(*before, row->first);
            if (after) by_user_[*after].insert(row->first);
        }
        note(row->first);
    }
    // Changes every row the same way, as update() does.
    template <class Change>
    void update_each(Change&& change) {
        for (auto& [key, value] : rows_) change(value);
        reindex();
        note_everything();
    }

    std::size_t erase(const key_type& key) {
        auto at = rows_.find(key);
        if (at == rows_.end()) return 0;
        erase(at);
        return 1;
    }
    const_iterator erase(const_iterator at) {
        unindex(at->first, at->second);
        note(at->first);
        return rows_.erase(at);
    }
    // Removes the user's rows for which `remove(key, value)` holds; returns how many went.
    template <class Remove>
    std::size_t erase_of_user_if(core::UserId user, Remove&& remove) {
        auto found = by_user_.find(user);
        if (found == by_user_.end()) return 0;
        std::vector<key_type> going;
        for (const auto& key : found->second) {
            if (remove(key, rows_.find(key)->second)) going.push_back(key);
        }
        for (const auto& key : going) erase(key);
        return going.size();
    }
    std::size_t erase_of_user(core::UserId user) {
        return erase_of_user_if(user, [](const auto&, const auto&) { return true; });
    }
    // Removes every row for which `remove(key, value)` holds; returns how many went.
    template <class Remove>
    std::size_t erase_if(Remove&& remove) {
        std::size_t removed = 0;
        for (const_iterator at = rows_.cbegin(); at != rows_.cend();) {
            if (remove(at->first, at->second)) {
                at = erase(at);
                ++removed;
            } else {
                ++at;
            }
        }
        return removed;
    }
    void clear() {
        rows_.clear();
        by_user_.clear();
        note_everything();
    }

    // From now on the table notes what changes, beginning with everything: the first take
    // carries every row. A save takes the notes with take_changes().
    void start_noting() {
        noting_ = true;
        note_everything();
    }
    bool noting() const { return noting_; }
    // How many keys a take would carry now: the whole table when everything changed.
    std::size_t changes_pending() const { return changes_.everything ? rows_.size() : changes_.keys.size(); }
    Changes take_changes() {
        changed_ = false;
        return std::exchange(changes_, Changes{});
    }

    // Whether any row was added, changed or removed since the last take, noting or not.
    bool changed() const { return changed_; }
    bool take_changed() { return std::exchange(changed_, false); }

private:
    template <class Rows, class Index>
    void replace(Rows&& rows, Index&& by_user) {
        rows_ = std::forward<Rows>(rows);
        by_user_ = std::forward<Index>(by_user);
        note_everything();
    }
    void index(const key_type& key, const mapped_type& value) {
        if (auto owner = OwnerOf{}(value)) by_user_[*owner].insert(key);
    }
    void unindex(const key_type& key, const mapped_type& value) {
        if (auto owner = OwnerOf{}(value)) drop_key(*owner, key);
    }
    void drop_key(core::UserId owner, const key_type& key) {
        auto found = by_user_.find(owner);
        if (found == by_user_.end()) return;
        found->second.erase(key);
        if (found->second.empty()) by_user_.erase(found);
    }
    void reindex() {
        by_user_.clear();
        for (const auto& [key, value] : rows_) index(key, value);
    }
    void note(const key_type& key) {
        changed_ = true;
        if (!noting_ || changes_.everything) return;
        changes_.keys.push_back(key);
        // Past the table's size a full copy is cheaper than the notes, and they stop growing.
        if (changes_.keys.size() > rows_.size() + kNotesBeyondSize) note_everything();
    }
    void note_everything() {
        changed_ = true;
        if (!noting_) return;
        changes_.everything = true;
        changes_.keys = {};
    }

    static constexpr std::size_t kNotesBeyondSize = 1024;

    Map rows_;
    std::unordered_map<core::UserId, Keys> by_user_;
    bool noting_ = false;
    Changes changes_;
    bool changed_ = false;
};

// For a table whose rows belong to no user: only the change tracking is wanted.
struct NoOwner {
    template <class Value>
    std::optional<core::UserId> operator()(const Value&) const {
        return std::nullopt;
    }
};

}  // namespace corvane::server
