/*
 * Turns voice signalling messages into JSON text. write_voice_message writes "kind" from the
 * variant's index, then std::visit picks the voice_fields overload for the held alternative, and
 * each overload writes the channel first. write_voice wraps that object under "d" in the gateway's
 * "voice" message, or returns an add_member's already written message unchanged.
 */
#include "server/src/state/voice_json.hpp"

#include <array>
#include <variant>

namespace corvane::server {
namespace {

std::string_view kind_name(const VoiceMessage::Value& value) {
    // There is one name per alternative, in Value's order: the variant index is the table index,
    // so reordering either side renames kinds on the wire.
    static constexpr std::array<std::string_view, std::variant_size_v<VoiceMessage::Value>> kNames{
        "ready", "rejected", "add_member", "remove_member", "commit",
        "welcome", "create_group", "removed", "moved", "keyframe_request"};
    return kNames[value.index()];
}

// The key text carries its own leading comma, so channel must follow a field already written,
// which here is always "kind".
void channel(json::Writer& w, core::ChannelId id) { w.key_text_number(R"(,"channel":)", id); }

void voice_fields(json::Writer& w, const VoiceMessage::Ready& m) {
    channel(w, m.channel);
    w.key("sfu");
    w.string(m.sfu);
    json::write_base64_field(w, "ticket", m.ticket);
    w.key_text_number(R"(,"participant":)", m.participant);
    w.key("create_group");
    w.boolean(m.create_group);
}
void voice_fields(json::Writer& w, const VoiceMessage::Rejected& m) {
    channel(w, m.channel);
    w.key("reason");
    w.string(m.reason);
}
void voice_fields(json::Writer& w, const VoiceMessage::AddMember& m) {
    channel(w, m.channel);
    w.key_text_number(R"(,"user":)", m.user);
    json::write_base64_field(w, "key_package", m.key_package.bytes());
}
void voice_fields(json::Writer& w, const VoiceMessage::RemoveMember& m) {
    channel(w, m.channel);
    w.key_text_number(R"(,"user":)", m.user);
}
void voice_fields(json::Writer& w, const VoiceMessage::Commit& m) {
    channel(w, m.channel);
    w.key_text_number(R"(,"sender":)", m.sender);
    json::write_base64_field(w, "commit", m.commit);
}
void voice_fields(json::Writer& w, const VoiceMessage::Welcome& m) {
    channel(w, m.channel);
    json::write_base64_field(w, "welcome", m.welcome);
}
void voice_fields(json::Writer& w, const VoiceMessage::CreateGroup& m) { channel(w, m.channel); }
void voice_fields(json::Writer& w, const VoiceMessage::Removed& m) { channel(w, m.channel); }
void voice_fields(json::Writer& w, const VoiceMessage::Moved& m) {
    channel(w, m.channel);
    w.key_text_number(R"(,"to":)", m.to);
}
void voice_fields(json::Writer& w, const VoiceMessage::KeyframeRequest& m) {
    channel(w, m.channel);
    w.key("source");
    // Any source other than screen is written as "camera".
    w.string(m.source == VideoSource::screen ? "screen" : "camera");
}

}  // namespace

void write_voice_message(json::Writer& w, const VoiceMessage& message) {
    w.begin_object();
    w.key("kind");
    w.string(kind_name(message.value));
    std::visit([&w](const auto& m) { voice_fields(w, m); }, message.value);
    w.end_object();
}

MessagePtr write_voice(const VoiceMessage& message) {
    // A key package whose room already wrote its add_member returns that shared message, so the
    // same text is never written twice.
    if (const auto* add = std::get_if<VoiceMessage::AddMember>(&message.value); add && add->key_package.message()) {
        return add->key_package.message();
    }
    return write_server_message(ServerOp::voice, "voice", [&](json::Writer& w) {
        w.key("d");
        write_voice_message(w, message);
    });
}

}  // namespace corvane::server
