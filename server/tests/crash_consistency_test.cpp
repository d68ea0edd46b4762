// The real binary killed with SIGKILL at random moments while several clients change things:
// the database stays whole, the server starts again, and whatever was answered well before the
// kill (one save period and a save's duration, with margin) is still there. A kill while an
// older state file is moved into the database, or while files are uploaded, leaves nothing half
// written under a name the next start trusts.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/forms/community_json.hpp"
#include "core/tests/forms_fixture.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/child_process.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::HttpReply;
using testing::registration;
using testing::server_binary;
using testing::TempDir;
using testing::TestClient;
using testing::wait_for_port;

constexpr auto kDurable = 3s;  // answered this long before the kill: must survive it

std::map<std::string, std::string> isolated_env(const TempDir& dir) {
    return {{"CORVANE_BIND", "127.0.0.1:0"},
            {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
            {"CORVANE_DATA_DIR", (dir / "data").string()},
            {"NO_COLOR", "1"}};
}

// One request on its own connection; nothing when the server is gone.
std::optional<HttpReply> call(int port, std::string_view method, std::string_view path, const std::string& body = {},
                              const std::string& token = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Connection", "close"}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    try {
        TestClient client{static_cast<std::uint16_t>(port)};
        client.write(testing::request_text(method, path, headers, body));
        return client.read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The text of a string member of a flat answer.
std::string member(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return {};
    const auto end = body.find('"', at + key.size());
    return body.substr(at + key.size(), end - at - key.size());
}

std::string integrity(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        result.clear();
        if (sqlite3_prepare_v2(handle, "pragma integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return result;
}

struct Started {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

Started start(const TempDir& dir) {
    Started s;
    s.process = std::make_unique<ChildProcess>(server_binary(), std::vector<std::string>{}, isolated_env(dir));
    EXPECT_TRUE(s.process->wait_for_stdout("Corvane-Server lauscht auf", 30s)) << s.process->out() << s.process->err();
    s.port = wait_for_port(*s.process);
    return s;
}

// The first account's token, registered with the setup token the fresh instance printed.
std::string register_owner(const Started& server) {
    const std::string marker = "Setup-Token für das erste Konto: ";
    const auto& out = server.process->out();
    const auto at = out.find(marker);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return {};
    const auto end = out.find_first_of("\r\n", at + marker.size());
    const std::string setup = out.substr(at + marker.size(), end - at - marker.size());
    auto owner = call(server.port, "POST", "/api/v1/auth/register", registration("owner", ",\"setup_token\":\"" + setup + "\""));
    EXPECT_TRUE(owner && owner->status == 201) << (owner ? owner->body : "no answer");
    return owner ? member(owner->body, "token") : std::string{};
}

// The number after the first `"id":` of a created-answer, or nothing unless it was created.
std::optional<std::string> created_id(const std::optional<HttpReply>& reply) {
    if (!reply || reply->status != 201) return std::nullopt;
    const auto at = reply->body.find("\"id\":");
    if (at == std::string::npos) return std::nullopt;
    const auto end = reply->body.find_first_not_of("0123456789", at + 5);
    return reply->body.substr(at + 5, end - at - 5);
}

bool holds_id(const std::string& body, const std::string& id) {
    const std::string key = "\"id\":" + id;
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const char next = at + key.size() < body.size() ? body[at + key.size()] : '\0';
        if (next == ',' || next == '}') return true;
    }
    return false;
}

// Every message id of a channel's history, read page by page from the newest back.
std::set<std::string> history_ids(int port, const std::string& channel, const std::string& token) {
    std::set<std::string> ids;
    std::string before;
    for (;;) {
        auto page = call(port, "GET",
                         "/api/v1/channels/" + channel + "/messages?limit=100" + (before.empty() ? "" : "&before=" + before),
                         {}, token);
        EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
        if (!page || page->status != 200) return ids;
        std::string oldest;
        for (auto at = page->body.find("{\"id\":"); at != std::string::npos; at = page->body.find("{\"id\":", at + 1)) {
            const auto end = page->body.find(',', at);
            const auto id = page->body.substr(at + 6, end - at - 6);
            if (oldest.empty()) oldest = id;
            ids.insert(id);
        }
        if (oldest.empty()) return ids;
        before = oldest;
    }
}

struct Change {
    std::string kind;  // "invite", "message" or "structure" (the id), "account" (the name)
    std::string what;
    Clock::time_point answered;
};

TEST(CrashConsistency, KilledAtRandomMomentsKeepsEverythingAnsweredBeforeTheLastSave) {
    TempDir dir;
    auto server = start(dir);
    ASSERT_NE(server.port, 0);
    const std::string token = register_owner(server);
    ASSERT_FALSE(token.empty());
    auto open_code = call(server.port, "POST", "/api/v1/invites", "{}", token);
    ASSERT_TRUE(open_code && open_code->status == 201);
    const std::string code = member(open_code->body, "code");
    const auto chat = created_id(call(server.port, "POST", "/api/v1/channels", R"({"name":"chat","kind":"text"})", token));
    ASSERT_TRUE(chat);
    std::this_thread::sleep_for(kDurable);  // the owner, the code and the channel are on disk from here on

    const std::set<std::string> kinds{"invite", "account", "message", "structure"};
    std::mt19937 random{std::random_device{}()};
    std::vector<Change> changes;
    std::mutex changes_mutex;
    int counter = 0;
    auto next = [&] {
        std::scoped_lock lock{changes_mutex};
        return std::to_string(++counter);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) server = start(dir);
        ASSERT_NE(server.port, 0);
        const int port = server.port;
        // One kind of change per client, made over and over on fresh connections.
        using Make = std::function<std::optional<std::string>()>;
        const std::vector<std::pair<std::string, Make>> makers{
            {"invite", [&] { return created_id(call(port, "POST", "/api/v1/invites", "{}", token)); }},
            {"invite", [&] { return created_id(call(port, "POST", "/api/v1/invites", "{}", token)); }},
            {"account",
             [&]() -> std::optional<std::string> {
                 const std::string name = "member" + next();
                 auto reply = call(port, "POST", "/api/v1/auth/register", registration(name, ",\"invite\":\"" + code + "\""));
                 if (!reply || reply->status != 201) return std::nullopt;
                 return name;
             }},
            {"message",
             [&] {
                 return created_id(call(port, "POST", "/api/v1/channels/" + *chat + "/messages",
                                        R"({"content":"Nachricht )" + next() + "\"}", token));
             }},
            {"message",
             [&] {
                 return created_id(call(port, "POST", "/api/v1/channels/" + *chat + "/messages",
                                        R"({"content":"Nachricht )" + next() + "\"}", token));
             }},
            {"structure",
             [&] {
                 const std::string n = next();
                 if (std::stoi(n) % 2 == 0) {
                     return created_id(call(port, "POST", "/api/v1/channels",
                                            R"({"name":"kanal)" + n + R"(","kind":"text"})", token));
                 }
                 return created_id(
                     call(port, "POST", "/api/v1/roles", R"({"name":"rolle)" + n + R"(","position":1})", token));
             }},
        };
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        std::map<std::string, Clock::time_point> first_answered;  // this round's, by kind
        for (const auto& [kind, make] : makers) {
            clients.emplace_back([&, kind = kind, make = make] {
                while (!stop) {
                    auto what = make();
                    if (!what) continue;
                    std::scoped_lock lock{changes_mutex};
                    const auto answered = Clock::now();
                    changes.push_back({kind, *what, answered});
                    first_answered.try_emplace(kind, answered);
                }
            });
        }

        // A kill before every kind of change has an answer older than kDurable leaves that kind
        // unchecked, and registrations (a password hash each) are slow on a loaded machine: wait,
        // generously, until each kind has one, then let the kill land at a random moment after.
        const auto durable_from = [&]() -> std::optional<Clock::time_point> {
            std::scoped_lock lock{changes_mutex};
            if (first_answered.size() < kinds.size()) return std::nullopt;
            Clock::time_point latest{};
            for (const auto& [kind, answered] : first_answered) latest = std::max(latest, answered);
            return latest + kDurable;
        };
        const auto give_up = Clock::now() + 120s;
        auto covered = durable_from();
        while ((!covered || Clock::now() <= *covered) && Clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
            covered = durable_from();
        }
        const bool every_kind_covered = covered && Clock::now() > *covered;
        if (every_kind_covered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>{0, 2000}(random)));
        }
        server.process->send_signal(SIGKILL);
        const auto killed = Clock::now();
        stop = true;
        for (auto& client : clients) client.join();
        server.process->wait(10s);
        server.process.reset();
        ASSERT_TRUE(every_kind_covered) << "not every kind of change had an answer " << kDurable.count()
                                        << " s old within two minutes";

        EXPECT_EQ(integrity(dir / "data" / "state.db"), "ok");
        server = start(dir);
        ASSERT_NE(server.port, 0);
        auto invites = call(server.port, "GET", "/api/v1/invites", {}, token);
        ASSERT_TRUE(invites && invites->status == 200) << (invites ? invites->body : "no answer");
        auto state = call(server.port, "GET", "/api/v1/state", {}, token);
        ASSERT_TRUE(state && state->status == 200) << (state ? state->body : "no answer");
        const auto messages = history_ids(server.port, *chat, token);
        std::map<std::string, std::size_t> checked;
        for (const auto& change : changes) {
            if (killed - change.answered <= kDurable) continue;
            if (change.kind == "invite") {
                EXPECT_NE(invites->body.find("\"id\":" + change.what + ","), std::string::npos) << "invite " << change.what;
            } else if (change.kind == "message") {
                EXPECT_TRUE(messages.contains(change.what)) << "message " << change.what;
            } else if (change.kind == "structure") {
                EXPECT_TRUE(holds_id(state->body, change.what)) << "channel or role " << change.what;
            } else {
                // A second registration of a kept name is refused as taken.
                auto again = call(server.port, "POST", "/api/v1/auth/register",
                                  registration(change.what, ",\"invite\":\"" + code + "\""));
                ASSERT_TRUE(again);
                EXPECT_EQ(again->status, 409u) << "account " << change.what << ": " << again->body;
            }
            ++checked[change.kind];
        }
        for (const auto& kind : kinds) EXPECT_GT(checked[kind], 0u) << kind;
        changes.clear();  // verified; the orderly stop below keeps them for the next round
        server.process->send_signal(SIGTERM);
        server.process->wait(20s);
        server.process.reset();
    }
}

std::size_t message_rows(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    std::size_t rows = 0;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "select count(*) from messages", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return rows;
}

// An older state file big enough that its move into the database takes a noticeable moment.
std::string large_legacy_file(std::size_t messages) {
    persist::LegacySnapshot snapshot;
    snapshot.version = persist::kLegacyVersion;
    snapshot.community = core::deserialize_community(core::forms_test::kSmallCommunityText).value();
    snapshot.next_id = messages + 1000;
    snapshot.next_seq = 1;
    auto& list = snapshot.messages[5];
    for (std::size_t i = 0; i < messages; ++i) {
        core::Message message;
        message.id = 1000 + i;
        message.channel = 5;
        message.author = 1;
        message.body = core::Plaintext{"Nachricht " + std::to_string(i) + std::string(150, 'x')};
        message.timestamp_ms = 1000 + i;
        list.push_back(std::move(message));
    }
    return persist::write_legacy_snapshot(snapshot);
}

TEST(CrashConsistency, KillDuringLegacyMigrationLeavesTheOldFileOrTheWholeDatabase) {
    constexpr std::size_t kMessages = 15000;
    const std::string legacy = large_legacy_file(kMessages);
    std::mt19937 random{std::random_device{}()};
    // The kill lands as the temporary database is begun, as state.db appears (before or after the
    // old file is renamed), and at a random moment of the start-up.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const auto data = dir / "data";
        std::filesystem::create_directories(data);
        dir.write("data/state.json", legacy);
        {
            const auto began = Clock::now();
            ChildProcess server{server_binary(), {}, isolated_env(dir)};
            if (round < 2) {
                const auto awaited = data / (round == 0 ? "state.db.migrating" : "state.db");
                while (!std::filesystem::exists(awaited) && Clock::now() - began < 20s) std::this_thread::sleep_for(1ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>{50, 1300}(random)));
            }
            server.send_signal(SIGKILL);
            server.wait(10s);
        }
        // Whatever the kill left, state.db is absent or whole.
        if (std::filesystem::exists(data / "state.db")) {
            EXPECT_EQ(integrity(data / "state.db"), "ok");
            EXPECT_EQ(message_rows(data / "state.db"), kMessages);
        }
        {
            auto restarted = start(dir);
            ASSERT_NE(restarted.port, 0);
            restarted.process->send_signal(SIGTERM);
            EXPECT_EQ(restarted.process->wait(20s), 0) << restarted.process->err();
        }
        EXPECT_FALSE(std::filesystem::exists(data / "state.db.migrating"));
        EXPECT_EQ(integrity(data / "state.db"), "ok");
        EXPECT_EQ(message_rows(data / "state.db"), kMessages);
    }
}

// One upload on its own connection, the body written in pieces with a pause after each; whether
// it was answered as created.
bool upload(int port, const std::string& token, const std::string& body, std::size_t piece,
            std::chrono::milliseconds pause) {
    try {
        TestClient client{static_cast<std::uint16_t>(port)};
        client.write("POST /api/v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += piece) {
            client.write(body.substr(at, piece));
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        auto reply = client.read();
        return reply && reply->status == 201;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(CrashConsistency, KillDuringUploadsLeavesNoPartialBlobUnderABlobName) {
    TempDir dir;
    auto server = start(dir);
    ASSERT_NE(server.port, 0);
    const std::string token = register_owner(server);
    ASSERT_FALSE(token.empty());
    // Every later round uploads with this token: a kill before the owner was saved would leave
    // each of them refused as unauthorized.
    std::this_thread::sleep_for(kDurable);

    std::mt19937 random{std::random_device{}()};
    std::atomic<int> counter{0};
    std::atomic<int> answered{0};
    std::set<std::string> checked;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) server = start(dir);
        ASSERT_NE(server.port, 0);
        const int port = server.port;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        // Two clients send slowly, two all at once. Every body is new, so every store writes, and
        // large, so that a kill now and then lands inside a write.
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&, c] {
                while (!stop) {
                    std::string body(8 << 20, static_cast<char>('a' + c));
                    const std::string tag = "upload " + std::to_string(++counter);
                    body.replace(0, tag.size(), tag);
                    const bool slow = c < 2;
                    if (upload(port, token, body, slow ? 128 << 10 : body.size(), slow ? 10ms : 0ms)) ++answered;
                }
            });
        }
        // A kill before any upload was answered proves nothing and leaves nothing to check: wait
        // for the round's first answer (generously, a loaded machine is slow), then let the kill
        // land at a random point among the writes still going.
        const int answered_before = answered;
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (answered == answered_before && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        const bool one_answered = answered > answered_before;
        if (one_answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>{0, 900}(random)));
        }
        server.process->send_signal(SIGKILL);
        stop = true;
        for (auto& client : clients) client.join();
        server.process->wait(10s);
        server.process.reset();
        ASSERT_TRUE(one_answered) << "no upload answered before the kill";

        server = start(dir);
        ASSERT_NE(server.port, 0);
        const auto files = dir / "data" / "files";
        std::error_code absent;  // nothing stored yet: no directory, nothing to check
        for (const auto& entry : std::filesystem::directory_iterator(files, absent)) {
            const std::string name = entry.path().filename().string();
            // A blob never changes once under its name: each is read once.
            if (!blobs::is_blob_name(name) || !checked.insert(name).second) continue;
            std::string content(entry.file_size(), '\0');
            std::ifstream{entry.path(), std::ios::binary}.read(content.data(), static_cast<std::streamsize>(content.size()));
            EXPECT_EQ(blobs::sha256_hex(content), name) << content.size() << " bytes";
        }
        server.process->send_signal(SIGTERM);
        server.process->wait(20s);
        server.process.reset();
    }
    EXPECT_GT(answered.load(), 0);
    EXPECT_FALSE(checked.empty());
}

}  // namespace
}  // namespace corvane::server
