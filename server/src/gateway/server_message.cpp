#include "server/src/gateway/server_message.hpp"

#include <array>
#include <memory>

#include "server/src/gateway/event_json.hpp"
#include "server/src/gateway/snapshot.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {

MessagePtr write_hello(std::uint32_t heartbeat_interval_ms) {
    return write_server_message(ServerOp::hello, "hello", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"protocol_version":)", kProtocolVersion);
        w.key_text_number(R"(,"heartbeat_interval_ms":)", heartbeat_interval_ms);
        w.end_object();
    });
}

MessagePtr write_ready(core::UserId user, const core::CommunityView& view) {
    return write_server_message(ServerOp::ready, "ready", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"user":)", user);
        write_snapshot(w, view);
        w.end_object();
    });
}

MessagePtr write_heartbeat_ack() {
    static const MessagePtr kAck = write_server_message(ServerOp::heartbeat_ack, "heartbeat_ack", [](json::Writer&) {});
    return kAck;
}

MessagePtr write_dispatch(std::uint64_t seq, const core::Event& event) {
    return write_server_message(ServerOp::dispatch, "dispatch", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key_text_number(R"(,"seq":)", seq);
        w.key("event");
        write_event(w, event);
        w.end_object();
    });
}

MessagePtr write_resync(const core::CommunityView& view) {
    return write_server_message(ServerOp::resync, "resync", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        write_snapshot(w, view);
        w.end_object();
    });
}

MessagePtr write_invalid_session(std::string_view reason) {
    return write_server_message(ServerOp::invalid_session, "invalid_session", [&](json::Writer& w) {
        w.key("d");
        w.begin_object();
        w.key("reason");
        w.string(reason);
        w.end_object();
    });
}

MessagePtr shared_dispatch(const std::shared_ptr<const SequencedEvent>& event) {
    // One text per event and loop: the loop's connections take the same events one after another,
    // each draining all it has before the next, so a slot per place in the broadcast keeps every
    // text until the loop's last connection has taken it. A text of the loop's own keeps its
    // reference count on that core, with no lock to share.
    struct Slot {
        std::shared_ptr<const SequencedEvent> event;
        MessagePtr message;
    };
    thread_local std::array<Slot, kEventSlots> slots;
    auto& slot = slots[event->seq % kEventSlots];
    if (slot.event != event) {
        slot.message = write_dispatch(event->seq, event->event);
        slot.event = event;
    }
    return slot.message;
}

}  // namespace corvane::server::gateway
