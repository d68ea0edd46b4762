/*
 * Parses one client gateway text message into a ClientMessage. read_client_message accepts either
 * an array [op, payload] or an object with "op" and "d" in any order, and read_payload dispatches
 * on the op's index into kOps to one reader per op. Each payload reader marks keys in a Keys bit
 * set to reject repeats and check required ones, skips unknown keys, and leaves omitted optional
 * members at their initial values. Each step returns false after setting the reader's error, whose
 * text becomes the ReadFailure.
 */
#include "server/src/gateway/client_message.hpp"

#include <array>

#include "core/src/json/reader.hpp"

namespace corvane::server::gateway {
namespace {

using json::Expect;
using json::Reader;

// Sized from the variant so a count mismatch fails to compile; each name's position is the op
// index the switch in read_payload handles with literal cases 0 to 7.
constexpr std::array<std::string_view, std::variant_size_v<ClientMessage::Value>> kOps{
    "identify", "heartbeat", "join_voice", "leave_voice", "update_voice_state", "watch_video", "voice_key_package",
    "voice_commit"};
constexpr std::size_t kLeaveVoice = 3;
static_assert(kOps[kLeaveVoice] == "leave_voice");

// The index read here is cast straight to VideoSource, so this order is the enum's value order.
constexpr std::array<std::string_view, 2> kVideoSources{"screen", "camera"};

// The known keys of one payload object met so far: each at most once, and the required ones at all.
class Keys {
public:
    // False (and the reader failed) when the key came before.
    bool first(Reader& r, unsigned bit, std::string_view key) {
        if ((seen_ & bit) != 0) return r.fail(json::duplicate_field(key));
        seen_ |= bit;
        return true;
    }
    // bits is a mask of key bits: 7 demands keys 1, 2 and 4, while 1 demands only the first.
    bool has_all(unsigned bits) const { return (seen_ & bits) == bits; }

private:
    unsigned seen_ = 0;
};

// Reads an object whose keys on_key handles; on_key skips keys it does not know.
template <class OnKey>
bool read_object(Reader& r, OnKey on_key) {
    if (!r.begin_object(Expect{"an object"})) return false;
    bool ok = true;
    bool more = true;
    // The loop ends at the object's end or at the first failure; end_object is handed ok either
    // way.
    for (std::size_t i = 0; ok; ++i) {
        std::string_view key;
        ok = r.next_key(i, key, more);
        if (!ok || !more) break;
        ok = on_key(key);
    }
    return r.end_object(ok);
}

bool require(Reader& r, const Keys& keys, unsigned required) {
    // The message does not say which field is missing.
    return keys.has_all(required) || r.fail("missing field");
}

bool read_bytes(Reader& r, core::Bytes& out) { return r.read_base64(out); }

bool read_video_source(Reader& r, VideoSource& out) {
    std::size_t index = 0;
    if (!r.read_variant(kVideoSources, index)) return false;
    out = static_cast<VideoSource>(index);
    return true;
}

// All three keys are required (mask 7).
bool read_identify(Reader& r, ClientMessage::Identify& m) {
    Keys keys;
    return read_object(r,
                       [&](std::string_view key) {
                           if (key == "protocol_version") {
                               return keys.first(r, 1, key) && r.read_u16(m.protocol_version);
                           }
                           if (key == "token") return keys.first(r, 2, key) && r.read_string(m.token);
                           if (key == "intents") return keys.first(r, 4, key) && r.read_u32(m.intents);
                           return r.skip_value();
                       }) &&
           require(r, keys, 7);
}

// No key is required; a null or missing last_seq leaves the optional empty, and a null still
// counts as the key seen.
bool read_heartbeat(Reader& r, ClientMessage::Heartbeat& m) {
    Keys keys;
    return read_object(r, [&](std::string_view key) {
        if (key != "last_seq") return r.skip_value();
        if (!keys.first(r, 1, key)) return false;
        bool is_null = false;
        if (!r.try_null(is_null)) return false;
        if (is_null) return true;
        return r.read_u64(m.last_seq.emplace());
    });
}

// Only channel is required; both flags may be left out.
bool read_join_voice(Reader& r, ClientMessage::JoinVoice& m) {
    Keys keys;
    return read_object(r,
                       [&](std::string_view key) {
                           if (key == "channel") return keys.first(r, 1, key) && r.read_u64(m.channel);
                           if (key == "self_muted") return keys.first(r, 2, key) && r.read_bool(m.self_muted);
                           if (key == "self_deafened") return keys.first(r, 4, key) && r.read_bool(m.self_deafened);
                           return r.skip_value();
                       }) &&
           require(r, keys, 1);
}

// Every flag is optional, so an empty object is accepted and changes nothing in the struct.
bool read_update_voice_state(Reader& r, ClientMessage::UpdateVoiceState& m) {
    Keys keys;
    return read_object(r, [&](std::string_view key) {
        if (key == "self_muted") return keys.first(r, 1, key) && r.read_bool(m.self_muted);
        if (key == "self_deafened") return keys.first(r, 2, key) && r.read_bool(m.self_deafened);
        if (key == "self_stream") return keys.first(r, 4, key) && r.read_bool(m.self_stream);
        if (key == "self_video") return keys.first(r, 8, key) && r.read_bool(m.self_video);
        return r.skip_value();
    });
}

// User, source and watching are all required (mask 7).
bool read_watch_video(Reader& r, ClientMessage::WatchVideo& m) {
    Keys keys;
    return read_object(r,
                       [&](std::string_view key) {
                           if (key == "user") return keys.first(r, 1, key) && r.read_u64(m.user);
                           if (key == "source") return keys.first(r, 2, key) && read_video_source(r, m.source);
                           if (key == "watching") return keys.first(r, 4, key) && r.read_bool(m.watching);
                           return r.skip_value();
                       }) &&
           require(r, keys, 7);
}

// Both channel and the base64 key package are required (mask 3).
bool read_key_package(Reader& r, ClientMessage::VoiceKeyPackage& m) {
    Keys keys;
    return read_object(r,
                       [&](std::string_view key) {
                           if (key == "channel") return keys.first(r, 1, key) && r.read_u64(m.channel);
                           if (key == "key_package") return keys.first(r, 2, key) && read_bytes(r, m.key_package);
                           return r.skip_value();
                       }) &&
           require(r, keys, 3);
}

// {"user","welcome"} in any order, or [user, welcome].
bool read_welcome(Reader& r, ClientMessage::Welcome& m) {
    bool as_array = false;
    if (!r.begin_record(Expect{"struct Welcome"}, as_array)) return false;
    bool ok = true;
    bool more = true;
    if (as_array) {
        // The array form needs the user first and the base64 welcome second; a missing element
        // fails with an invalid length naming its position.
        ok = r.next_element(0, more) && (more || r.fail(json::invalid_length(0, "a tuple of size 2"))) &&
             r.read_u64(m.user) && r.next_element(1, more) &&
             (more || r.fail(json::invalid_length(1, "a tuple of size 2"))) && read_bytes(r, m.welcome);
        return r.end_array(ok, 2);
    }
    Keys keys;
    for (std::size_t i = 0; ok; ++i) {
        std::string_view key;
        ok = r.next_key(i, key, more);
        if (!ok || !more) break;
        if (key == "user") {
            ok = keys.first(r, 1, key) && r.read_u64(m.user);
        } else if (key == "welcome") {
            ok = keys.first(r, 2, key) && read_bytes(r, m.welcome);
        } else {
            ok = r.skip_value();
        }
    }
    // Both keys are required in the object form.
    ok = ok && require(r, keys, 3);
    return r.end_object(ok);
}

// Channel and commit are required; welcome may be null or left out, both leaving the optional
// empty.
bool read_voice_commit(Reader& r, ClientMessage::VoiceCommit& m) {
    Keys keys;
    return read_object(r,
                       [&](std::string_view key) {
                           if (key == "channel") return keys.first(r, 1, key) && r.read_u64(m.channel);
                           if (key == "commit") return keys.first(r, 2, key) && read_bytes(r, m.commit);
                           if (key == "welcome") {
                               if (!keys.first(r, 4, key)) return false;
                               bool is_null = false;
                               if (!r.try_null(is_null)) return false;
                               if (is_null) return true;
                               // Assigned rather than emplaced: clang does not yet see the nested
                               // record's default constructor at this point.
                               m.welcome = ClientMessage::Welcome{};
                               return read_welcome(r, *m.welcome);
                           }
                           return r.skip_value();
                       }) &&
           require(r, keys, 3);
}

// The payload of a known op. leave_voice carries null; every other op an object.
bool read_payload(Reader& r, std::size_t op, std::optional<ClientMessage>& out) {
    // The payload is read into a local value and moved into out only on success, so out stays
    // empty after a failure.
    auto read_into = [&]<class Op>(Op op_value, auto reader) {
        if (!reader(r, op_value)) return false;
        out.emplace(std::move(op_value));
        return true;
    };
    switch (op) {
        case 0: return read_into(ClientMessage::Identify{}, read_identify);
        case 1: return read_into(ClientMessage::Heartbeat{}, read_heartbeat);
        case 2: return read_into(ClientMessage::JoinVoice{}, read_join_voice);
        // leave_voice takes exactly a JSON null as payload.
        case kLeaveVoice:
            if (!r.read_null(Expect{"null"})) return false;
            out.emplace(ClientMessage::LeaveVoice{});
            return true;
        case 4: return read_into(ClientMessage::UpdateVoiceState{}, read_update_voice_state);
        case 5: return read_into(ClientMessage::WatchVideo{}, read_watch_video);
        case 6: return read_into(ClientMessage::VoiceKeyPackage{}, read_key_package);
        case 7: return read_into(ClientMessage::VoiceCommit{}, read_voice_commit);
        // Not reached for indices from kOps; any other index fails.
        default: return r.fail("unknown op");
    }
}

// Used by the array form; an unknown name fails with an error that lists every name in kOps.
bool read_op_name(Reader& r, std::size_t& op) {
    std::string_view name;
    if (!r.read_str(name, "an op name")) return false;
    const auto index = ClientMessage::op_index(name);
    if (!index) return r.fail_unknown_variant(name, kOps);
    op = *index;
    return true;
}

// [op, payload]: exactly two elements, the op a string.
bool read_array_form(Reader& r, std::optional<ClientMessage>& out) {
    bool more = false;
    std::size_t op = 0;
    // The op must come first in the array form, since the payload reader depends on it.
    const bool ok = r.next_element(0, more) && (more || r.fail(json::invalid_length(0, "a tuple of size 2"))) &&
                    read_op_name(r, op) && r.next_element(1, more) &&
                    (more || r.fail(json::invalid_length(1, "a tuple of size 2"))) && read_payload(r, op, out);
    return r.end_array(ok, 2);
}

// {"op","d"} in either order; other keys are skipped whatever they hold.
bool read_object_form(Reader& r, std::optional<ClientMessage>& out) {
    std::optional<std::size_t> op;
    bool has_d = false;
    // Example: {"d":null,"op":"leave_voice"} captures the raw text null here, and once op gives
    // index 3 a separate reader parses it into LeaveVoice.
    std::string_view early_d;  // a payload that came before its op, read once the op is known
    bool ok = true;
    bool more = true;
    for (std::size_t i = 0; ok; ++i) {
        std::string_view key;
        ok = r.next_key(i, key, more);
        if (!ok || !more) break;
        if (key == "op") {
            if (op) {
                ok = r.fail(json::duplicate_field("op"));
                break;
            }
            std::size_t index = 0;
            ok = r.read_variant(kOps, index);
            // Set even when the read failed; ok is then false and the loop ends.
            op = index;
            if (ok && has_d) {
                Reader held{early_d};
                // The held reader's error text is copied into the main reader so the failure is
                // reported as usual.
                ok = read_payload(held, *op, out) || r.fail(held.message());
            }
        } else if (key == "d") {
            if (has_d) {
                ok = r.fail(json::duplicate_field("d"));
                break;
            }
            has_d = true;
            ok = op ? read_payload(r, *op, out) : r.capture_value(early_d);
        } else {
            ok = r.skip_value();
        }
    }
    if (ok && !op) ok = r.fail(json::missing_field("op"));
    if (ok && !has_d) {
        // Only leave_voice may omit "d", so {"op":"leave_voice"} is accepted.
        if (*op == kLeaveVoice) {
            out.emplace(ClientMessage::LeaveVoice{});
        } else {
            ok = r.fail(json::missing_field("d"));
        }
    }
    return r.end_object(ok);
}

}  // namespace

// A linear search over the eight names; an unknown name gives nullopt.
std::optional<std::size_t> ClientMessage::op_index(std::string_view name) {
    for (std::size_t i = 0; i < kOps.size(); ++i) {
        if (kOps[i] == name) return i;
    }
    return std::nullopt;
}

core::Result<ClientMessage, ReadFailure> read_client_message(std::string_view text) {
    Reader r{text};
    std::optional<ClientMessage> out;
    bool as_array = false;
    bool ok = r.begin_record(Expect{"a client message"}, as_array);
    if (ok) ok = as_array ? read_array_form(r, out) : read_object_form(r, out);
    if (!ok || !r.finish()) return core::Err{r.error().text()};
    // Every successful path has filled out, so dereferencing it here holds whenever ok is true and
    // finish succeeded.
    return std::move(*out);
}

}  // namespace corvane::server::gateway
