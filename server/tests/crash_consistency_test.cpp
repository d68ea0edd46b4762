// The real binary killed with SIGKILL at random moments while several clients change things:
// the database stays whole, the server starts again, and whatever was answered well before the
// kill (one save period and a save's duration, with margin) is still there.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
using testing::listening_port;
using testing::registration;
using testing::server_binary;
using testing::TempDir;
using testing::TestClient;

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
    // The line may have come in pieces: read on until its port is complete.
    const auto at = s.process->out().find("Corvane-Server lauscht auf");
    for (int i = 0; i < 100 && at != std::string::npos && s.process->out().find('\n', at) == std::string::npos; ++i) {
        s.process->wait_for_stdout("\x01", 50ms);
    }
    s.port = listening_port(s.process->out());
    return s;
}

struct Change {
    std::string kind;  // "invite" (its id) or "account" (its name)
    std::string what;
    Clock::time_point answered;
};

TEST(CrashConsistency, KilledAtRandomMomentsKeepsEverythingAnsweredBeforeTheLastSave) {
    TempDir dir;
    auto server = start(dir);
    ASSERT_NE(server.port, 0);
    const std::string marker = "Setup-Token für das erste Konto: ";
    const auto at = server.process->out().find(marker);
    ASSERT_NE(at, std::string::npos) << server.process->out();
    const auto token_end = server.process->out().find_first_of("\r\n", at + marker.size());
    const std::string setup = server.process->out().substr(at + marker.size(), token_end - at - marker.size());
    auto owner = call(server.port, "POST", "/api/v1/auth/register", registration("owner", ",\"setup_token\":\"" + setup + "\""));
    ASSERT_TRUE(owner && owner->status == 201) << (owner ? owner->body : "no answer");
    const std::string token = member(owner->body, "token");
    ASSERT_FALSE(token.empty());
    auto open_code = call(server.port, "POST", "/api/v1/invites", "{}", token);
    ASSERT_TRUE(open_code && open_code->status == 201);
    const std::string code = member(open_code->body, "code");
    std::this_thread::sleep_for(kDurable);  // the owner and the code are on disk from here on

    std::mt19937 random{std::random_device{}()};
    std::vector<Change> changes;
    std::mutex changes_mutex;
    int names = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) server = start(dir);
        ASSERT_NE(server.port, 0);
        const int port = server.port;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&] {
                while (!stop) {
                    auto reply = call(port, "POST", "/api/v1/invites", "{}", token);
                    if (!reply || reply->status != 201) continue;
                    const auto id_at = reply->body.find("\"id\":");
                    const auto id = reply->body.substr(id_at + 5, reply->body.find(',', id_at) - id_at - 5);
                    std::scoped_lock lock{changes_mutex};
                    changes.push_back({"invite", id, Clock::now()});
                }
            });
        }
        clients.emplace_back([&] {
            while (!stop) {
                std::string name;
                {
                    std::scoped_lock lock{changes_mutex};
                    name = "member" + std::to_string(++names);
                }
                auto reply = call(port, "POST", "/api/v1/auth/register", registration(name, ",\"invite\":\"" + code + "\""));
                if (!reply || reply->status != 201) continue;
                std::scoped_lock lock{changes_mutex};
                changes.push_back({"account", name, Clock::now()});
            }
        });

        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>{3500, 5500}(random)));
        server.process->send_signal(SIGKILL);
        const auto killed = Clock::now();
        stop = true;
        for (auto& client : clients) client.join();
        server.process->wait(10s);
        server.process.reset();

        EXPECT_EQ(integrity(dir / "data" / "state.db"), "ok");
        server = start(dir);
        ASSERT_NE(server.port, 0);
        auto listed = call(server.port, "GET", "/api/v1/invites", {}, token);
        ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
        std::size_t checked = 0;
        for (const auto& change : changes) {
            if (killed - change.answered <= kDurable) continue;
            if (change.kind == "invite") {
                EXPECT_NE(listed->body.find("\"id\":" + change.what + ","), std::string::npos) << "invite " << change.what;
            } else {
                // A second registration of a kept name is refused as taken.
                auto again = call(server.port, "POST", "/api/v1/auth/register",
                                  registration(change.what, ",\"invite\":\"" + code + "\""));
                ASSERT_TRUE(again);
                EXPECT_EQ(again->status, 409u) << "account " << change.what << ": " << again->body;
            }
            ++checked;
        }
        EXPECT_GT(checked, 0u);
        changes.clear();  // verified; the orderly stop below keeps them for the next round
        server.process->send_signal(SIGTERM);
        server.process->wait(20s);
        server.process.reset();
    }
}

}  // namespace
}  // namespace corvane::server
