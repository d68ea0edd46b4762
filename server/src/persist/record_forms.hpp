/*
 * Pairs of inline overloads convert the server's account, session, bot-statistics, bot and device
 * records to the core model's records of the same shape and back. to_form copies from a const
 * reference, while several from_form overloads take the form by value so that strings and
 * key-package lists can be moved out instead of copied.
 */
#pragma once

#include <utility>

#include "core/src/accounts.hpp"
#include "server/src/records.hpp"

// The server data keeps its own records; the stored JSON forms are declared for the model's
// records of the same shape. These copy field by field between the two.
namespace corvane::server::persist {

// Both braces fill fields by position, so each must list the fields in the order both record types
// declare them.
inline core::Account to_form(const Account& a) { return core::Account{a.user, a.password_hash}; }
inline Account from_form(core::Account a) { return Account{a.user, std::move(a.password_hash)}; }

inline core::Session to_form(const Session& s) { return core::Session{s.id, s.user, s.created_ms}; }
inline Session from_form(const core::Session& s) { return Session{s.id, s.user, s.created_ms}; }

inline core::BotStats to_form(const BotStats& s) {
    return core::BotStats{s.connections_open, s.connections_total, s.last_connected_ms, s.last_disconnected_ms,
                          s.messages_sent,    s.last_message_ms};
}
inline BotStats from_form(const core::BotStats& s) {
    return BotStats{s.connections_open, s.connections_total, s.last_connected_ms, s.last_disconnected_ms,
                    s.messages_sent,    s.last_message_ms};
}

// The nested statistics go through the BotStats overload above, so the bot copies exactly what
// that overload copies.
inline core::Bot to_form(const Bot& b) {
    return core::Bot{b.id, b.username, b.created_by, b.created_ms, b.user, b.registered_ms, to_form(b.stats)};
}
// The form is taken by value so that the username moves out; the statistics are converted by the
// overload above.
inline Bot from_form(core::Bot b) {
    return Bot{b.id, std::move(b.username), b.created_by, b.created_ms, b.user, b.registered_ms, from_form(b.stats)};
}

inline core::Device to_form(const Device& d) {
    return core::Device{d.user, d.signature_key, d.created_ms, d.key_packages};
}
inline Device from_form(core::Device d) {
    return Device{d.user, std::move(d.signature_key), d.created_ms, std::move(d.key_packages)};
}

}  // namespace corvane::server::persist
