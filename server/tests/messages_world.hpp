/*
 * A test world built around the API router mounted under /api/v1 and a seeded app state. People
 * join by committed join events and get a session keyed by the hash of a token derived from their
 * name; uploads are committed as file events. The HTTP helpers add JSON and bearer headers, check
 * statuses, and read ids, error messages and message lists back out of the reply bodies through
 * the json form records declared below.
 */
#pragma once

// A seeded community behind the real API router, for the message, reaction, device and
// conversation routes. People, files, emojis and overrides are put in place directly under the
// locks (their own routes are not what these tests are about); everything under test goes
// through HTTP.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/forms/message_json.hpp"
#include "core/src/join.hpp"
#include "core/src/json/json.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server::testing {

struct IdBody {
    std::uint64_t id = 0;
};
struct ErrorText {
    std::string code;
    std::string message;
};

}  // namespace corvane::server::testing

namespace corvane::json {
// Lets json::read_json fill an IdBody from the "id" member of a reply.
template <>
inline constexpr auto form<corvane::server::testing::IdBody> =
    record<corvane::server::testing::IdBody>("IdBody", field("id", &corvane::server::testing::IdBody::id));
template <>
inline constexpr auto form<corvane::server::testing::ErrorText> = record<corvane::server::testing::ErrorText>(
    "ErrorText", field("code", &corvane::server::testing::ErrorText::code),
    field("message", &corvane::server::testing::ErrorText::message));
}  // namespace corvane::json

namespace corvane::server::testing {

inline constexpr core::ChannelId kGeneral = 4;  // the seeded text channel
inline constexpr core::ChannelId kLobby = 5;    // the seeded voice channel

struct Person {
    core::UserId user = 0;
    std::string token;
};

// The routes are nested under /api/v1, which is why call() puts that prefix in front of every
// path.
inline api::Router api_router() {
    api::Router top;
    top.nest("/api/v1", api::router());
    return top;
}

// Starts the id counter at 1000, so ids drawn later lie beyond the seeded community's own.
inline std::shared_ptr<AppState> seeded_app_state() {
    AppState::Init init;
    init.next_id = 1000;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    return AppState::create(std::move(init));
}

// Returns empty when the body does not read as an ErrorText, for example after a success.
inline std::string message_text(const HttpReply& reply) {
    auto read = json::read_json<ErrorText>(reply.body);
    return read ? read->message : std::string{};
}

// Returns 0 when the body has no readable id, so a refused creation shows as id 0.
inline std::uint64_t id_of(const HttpReply& reply) {
    auto read = json::read_json<IdBody>(reply.body);
    return read ? read->id : 0;
}

// Treats the characters as raw bytes for the base64 encoder.
inline std::string b64(std::string_view bytes) {
    return json::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class MessagesWorld {
public:
    explicit MessagesWorld(std::shared_ptr<AppState> state = seeded_app_state())
        : server_(api_router(), std::move(state)) {}

    AppState& state() { return server_.state(); }

    // The owner first: every later person is an ordinary member with the default role.
    Person person(std::string_view name, bool bot = false) {
        // Two people with the same name get the same token, so the later session row replaces the
        // earlier one under that token's hash.
        const core::UserId user = state().draw_id();
        core::Profile profile;
        profile.username = std::string{name};
        profile.bot = bot;
        std::string token = "token-" + std::string{name};
        {
            std::scoped_lock lock{state().community_mutex};
            if (state().community.server.owner == 0) {
                state().community.server.owner = user;
            }
            // The join is committed under community_mutex; the session is added afterwards under
            // data_mutex, after the first lock has been released.
            state().commit(core::actions::join_events(state().community, user, profile));
        }
        std::scoped_lock lock{state().data_mutex};
        state().data.sessions[sha256(token)] = Session{user, user, 0};
        return Person{user, token};
    }

    // Content-Type is sent only with a body and Authorization only with a token, so a Person with
    // no token calls anonymously. A transport failure records a test failure and returns a default
    // reply.
    HttpReply call(std::string_view method, std::string_view path, const std::string& body, const Person& who) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        if (!who.token.empty()) headers.emplace_back("Authorization", "Bearer " + who.token);
        auto reply = server_.send(method, "/api/v1" + std::string{path}, std::move(headers), body);
        EXPECT_TRUE(reply.has_value()) << method << ' ' << path;
        return reply.value_or(HttpReply{});
    }
    HttpReply post(std::string_view path, const std::string& body, const Person& who) {
        return call("POST", path, body, who);
    }
    HttpReply get(std::string_view path, const Person& who) { return call("GET", path, {}, who); }

    // Sends a plaintext message and returns its id (0 when refused).
    std::uint64_t say(core::Id container, std::string_view text, const Person& who) {
        std::string body;
        json::Writer w{body};
        w.begin_object();
        w.key("content");
        w.string(text);
        w.end_object();
        auto reply = post("/channels/" + std::to_string(container) + "/messages", body, who);
        EXPECT_EQ(reply.status, 201u) << reply.body;
        return id_of(reply);
    }

    // The query is appended as it stands, so a non-empty one carries its own leading '?'.
    std::vector<core::Message> history(core::Id container, std::string_view query, const Person& who) {
        auto reply = get("/channels/" + std::to_string(container) + "/messages" + std::string{query}, who);
        EXPECT_EQ(reply.status, 200u) << query << " -> " << reply.body;
        auto read = json::read_json<std::vector<core::Message>>(reply.body);
        EXPECT_TRUE(read.has_value()) << reply.body;
        return read ? read.value() : std::vector<core::Message>{};
    }

    // An upload of `uploader`, committed the way the upload route commits it.
    core::FileId upload(const Person& uploader, std::string_view name = "bild.png") {
        core::FileMeta file;
        file.id = state().draw_id();
        file.uploader = uploader.user;
        file.name = std::string{name};
        file.content_type = "image/png";
        file.size = 1234;
        file.sha256 = std::string(64, 'a');
        std::scoped_lock lock{state().community_mutex};
        state().commit({core::FileUploaded{uploader.user, file}});
        return file.id;
    }

    void commit(std::vector<core::Event> events) {
        std::scoped_lock lock{state().community_mutex};
        state().commit(std::move(events));
    }

    // Reads the current value of the app state's sequence counter.
    std::uint64_t next_seq() { return state().next_seq.load(); }

    // Registers a device with these key packages and returns its id.
    std::uint64_t device(const Person& who, const std::vector<std::string>& packages = {}) {
        // Packages are base64-encoded in order; with none, the body carries "key_packages":[].
        std::string body = "{\"signature_key\":\"" + b64("sig") + "\",\"key_packages\":[";
        for (std::size_t i = 0; i < packages.size(); ++i) {
            if (i > 0) body += ',';
            body += '"' + b64(packages[i]) + '"';
        }
        body += "]}";
        auto reply = post("/devices", body, who);
        EXPECT_EQ(reply.status, 201u) << reply.body;
        return id_of(reply);
    }

private:
    TestServer server_;
};

}  // namespace corvane::server::testing
