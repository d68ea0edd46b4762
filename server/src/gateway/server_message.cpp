#include "server/src/gateway/server_message.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "server/src/gateway/event_json.hpp"
#include "server/src/gateway/snapshot.hpp"
#include "server/src/state.hpp"

namespace corvane::server::gateway {
namespace {

constexpr std::size_t kFirstBufferBytes = 128;

// Opens {"op":"<op>" and leaves the writer inside the object.
template <class Body>
MessagePtr write_message(ServerOp op, std::string_view name, Body body) {
    auto message = std::make_shared<ServerMessage>();
    message->op = op;
    message->text.reserve(kFirstBufferBytes);
    json::Writer w{message->text};
    w.begin_object();
    w.key("op");
    w.string(name);
    body(w);
    w.end_object();
    return message;
}

std::string_view kind_name(const VoiceMessage::Value& value) {
    static constexpr std::array<std::string_view, std::variant_size_v<VoiceMessage::Value>> kNames{
        "ready", "rejected", "add_member", "remove_member", "commit",
        "welcome", "create_group", "removed", "moved", "keyframe_request"};
    return kNames[value.index()];
}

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
    json::write_base64_field(w, "key_package", m.key_package);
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

MessagePtr write_hello(std::uint32_t heartbeat_interval_ms) {
    return write_message(ServerOp::hello, "hello", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"protocol_version":)", kProtocolVersion);
        w.key_text_number(R"(,"heartbeat_interval_ms":)", heartbeat_interval_ms);
        w.end_object();
    });
}

MessagePtr write_ready(core::UserId user, const core::CommunityView& view) {
    return write_message(ServerOp::ready, "ready", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"user":)", user);
        write_snapshot(w, view);
        w.end_object();
    });
}

MessagePtr write_heartbeat_ack() {
    static const MessagePtr kAck = write_message(ServerOp::heartbeat_ack, "heartbeat_ack", [](json::Writer&) {});
    return kAck;
}

MessagePtr write_dispatch(std::uint64_t seq, const core::Event& event) {
    return write_message(ServerOp::dispatch, "dispatch", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"seq":)", seq);
        w.key("event");
        write_event(w, event);
        w.end_object();
    });
}

MessagePtr write_resync(const core::CommunityView& view) {
    return write_message(ServerOp::resync, "resync", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        write_snapshot(w, view);
        w.end_object();
    });
}

MessagePtr write_invalid_session(std::string_view reason) {
    return write_message(ServerOp::invalid_session, "invalid_session", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key("reason");
        w.string(reason);
        w.end_object();
    });
}

MessagePtr write_voice(const VoiceMessage& message) {
    return write_message(ServerOp::voice, "voice", [&](json::Writer& w) {
        w.key("d");
        write_voice_message(w, message);
    });
}

MessagePtr shared_dispatch(const std::shared_ptr<const SequencedEvent>& event) {
    // One text per loop: the connections of a loop take the same event one after another, and a
    // text of the loop's own keeps its reference count on that core, with no lock to share.
    thread_local std::shared_ptr<const SequencedEvent> last_event;
    thread_local MessagePtr last_message;
    if (last_event != event) {
        last_message = write_dispatch(event->seq, event->event);
        last_event = event;
    }
    return last_message;
}

}  // namespace corvane::server::gateway
