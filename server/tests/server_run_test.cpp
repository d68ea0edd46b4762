// Starts the real binary and stops it as an operator would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/src/files/blob_store.hpp"
#include "server/src/net/fd_limit.hpp"
#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::ChildProcess;
using testing::http_get;
using testing::http_request;
using testing::listening_port;
using testing::server_binary;
using testing::TempDir;

// Everything a test server needs to stay out of the way of others on this machine.
std::map<std::string, std::string> isolated_env(const TempDir& dir, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> env{
        {"CORVANE_BIND", "127.0.0.1:0"},
        {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
        {"CORVANE_DATA_DIR", (dir / "data").string()},
        {"NO_COLOR", "1"},
    };
    for (auto& [k, v] : more) env[k] = v;
    return env;
}

std::string token_in(const std::string& body) {
    const std::string key = R"("token":")";
    const auto at = body.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return body.substr(from, body.find('"', from) - from);
}

// Registers the owner with the setup token the server wrote to `token_file`; the session's token.
std::string register_owner(int port, const std::filesystem::path& token_file) {
    std::string setup;
    std::getline(std::ifstream{token_file}, setup);
    const auto owner = http_request(port, "POST", "/api/v1/auth/register",
                                    R"({"username":"chef","password":"passwort123","setup_token":")" + setup + R"("})");
    EXPECT_EQ(owner.status, 201) << owner.body;
    return token_in(owner.body);
}

// Each signal an operator's stop may send (Ctrl-C, a service manager, a closed terminal or SSH
// session) ends in the orderly stop, and a change answered just before it is there after a restart.
TEST(ServerRun, StopsOnInterruptTerminateAndHangUp) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "token").string()}});
        std::string owner;
        {
            ChildProcess server{server_binary(), {}, env};
            ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf 127.0.0.1:")) << server.out() << server.err();
            int port = listening_port(server.out());
            ASSERT_GT(port, 0);
            auto health = http_get(port, "/health");
            EXPECT_EQ(health.status, 200);
            EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;
            EXPECT_NE(health.body.find("\"version\":\"0.4.0\""), std::string::npos) << health.body;
            EXPECT_EQ(http_get(port, "/api/v1/health").status, 404);
            EXPECT_EQ(http_get(port, "/gateway").status, 400);  // the gateway refuses a GET without the handshake
            EXPECT_EQ(http_get(port, "/invite/abc").status, 404);
            owner = register_owner(port, dir / "token");

            server.send_signal(signal);
            EXPECT_EQ(server.wait(), 0) << server.err();
            EXPECT_NE(server.out().find(" corvane_server: Server wird beendet\n"), std::string::npos) << server.out();
            EXPECT_NE(server.out().find(" corvane_server: Zustand gespeichert\n"), std::string::npos) << server.out();
            EXPECT_EQ(server.err(), "");
        }
        ChildProcess again{server_binary(), {}, env};
        ASSERT_TRUE(again.wait_for_stdout("Corvane-Server lauscht auf")) << again.out() << again.err();
        EXPECT_EQ(http_request(listening_port(again.out()), "GET", "/api/v1/state", "", owner).status, 200);
        again.send_signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.err();
    }
}

// Started under nohup, the server was told to outlive its terminal: a hang-up is not a stop then.
TEST(ServerRun, AHangUpIgnoredAtLaunchStaysIgnored) {
    TempDir dir;
    ChildProcess server{"/usr/bin/nohup", {server_binary()}, isolated_env(dir)};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    server.send_signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time enough to begin a stop
    EXPECT_EQ(http_get(listening_port(server.out()), "/health").status, 200);
    EXPECT_EQ(server.out().find("Server wird beendet"), std::string::npos) << server.out();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
    EXPECT_NE(server.out().find("Server wird beendet\n"), std::string::npos) << server.out();
}

// The server's output piped into a reader that dies (`corvane-server | tee log`, a log collector
// restarting): its lines are lost, the server and its answered changes are not.
TEST(ServerRun, AClosedOutputPipeEndsNothing) {
    TempDir dir;
    // At debug level every request writes a line.
    const auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "token").string()},
                                        {"CORVANE_LOG_LEVEL", "debug"}});
    std::string session;
    {
        ChildProcess server{server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        const int port = listening_port(server.out());
        register_owner(port, dir / "token");
        server.close_output();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(port, "/health").status, 200) << i;
        const auto login =
            http_request(port, "POST", "/api/v1/auth/login", R"({"username":"chef","password":"passwort123"})");
        ASSERT_EQ(login.status, 200) << login.body;
        session = token_in(login.body);
        EXPECT_EQ(http_request(port, "GET", "/api/v1/state", "", session).status, 200);
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
    ChildProcess again{server_binary(), {}, env};
    ASSERT_TRUE(again.wait_for_stdout("Corvane-Server lauscht auf")) << again.out() << again.err();
    EXPECT_EQ(http_request(listening_port(again.out()), "GET", "/api/v1/state", "", session).status, 200);
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.err();
}

// Finds each text in order, each after the previous one.
void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& text : texts) {
        auto found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << out;
        at = found + text.size();
    }
}

// A login body dripping in one byte at a time restarts the wait for each byte, so only the stop's
// own bound ends it: the server cuts the connection, saves and exits instead of waiting for it.
TEST(ServerRun, ATricklingRequestBodyDoesNotHoldOffTheStop) {
    TempDir dir;
    ChildProcess server{server_binary(), {}, isolated_env(dir)};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf 127.0.0.1:")) << server.out() << server.err();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(listening_port(server.out())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\n\r\n{";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::atomic<bool> done{false};
    std::thread trickle{[&] {
        while (!done && send(fd, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the body is being read

    server.send_signal(SIGTERM);
    const auto code = server.wait();  // far longer than the bound, far shorter than for ever
    done = true;
    trickle.join();
    close(fd);
    ASSERT_EQ(code, 0) << server.out() << server.err();
    expect_in_order(server.out(), {"Server wird beendet\n", "Zustand gespeichert\n"});
}

// Opens `count` connections to the port, each carrying `request`. The connects go out without
// waiting, a window of them at a time: one whose handshake met a full accept queue is retried a
// second later, and those seconds overlap instead of adding up.
std::vector<int> flood(int port, const std::string& request, int count) {
    constexpr std::size_t kWindow = 256;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sent;
    std::vector<pollfd> connecting;
    int started = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((started < count || !connecting.empty()) && std::chrono::steady_clock::now() < deadline) {
        for (; started < count && connecting.size() < kWindow; ++started) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
                connecting.push_back({fd, POLLOUT, 0});
            } else {
                close(fd);
            }
        }
        poll(connecting.data(), connecting.size(), 100);
        std::erase_if(connecting, [&](const pollfd& p) {
            if (p.revents == 0) return false;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0 && send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                sent.push_back(p.fd);
            } else {
                close(p.fd);
            }
            return true;
        });
    }
    for (const auto& p : connecting) close(p.fd);
    return sent;
}

// A flood of failing sign-ins keeps far more password checks queued than the workers finish
// before a service manager gives up on the stop (`docker stop` waits 10 s). The server gives up
// on them instead once the grace is over: it saves, exits in time, and a sign-out answered during
// the flood is kept.
TEST(ServerRun, QueuedPasswordChecksHoldOffNeitherTheStopNorTheSave) {
    // A check takes about a tenth of a second here (the sanitizer's allocator is slow with its
    // 19 MiB): this keeps one worker per hardware thread busy for half a minute.
    const int kFlood = 250 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    const auto limit = net::raise_open_file_limit();
    if (!limit || *limit < static_cast<std::uint64_t>(kFlood) + 256) GTEST_SKIP() << "too few descriptors for the flood";
    TempDir dir;
    auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "token").string()}});
    std::string kept;
    std::string signed_out;
    {
        ChildProcess server{server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        const int port = listening_port(server.out());
        std::string setup;
        std::getline(std::ifstream{dir / "token"}, setup);
        const auto owner = http_request(port, "POST", "/api/v1/auth/register",
                                        R"({"username":"chef","password":"passwort123","setup_token":")" + setup + R"("})");
        ASSERT_EQ(owner.status, 201) << owner.body;
        kept = token_in(owner.body);
        const auto login = http_request(port, "POST", "/api/v1/auth/login", R"({"username":"chef","password":"passwort123"})");
        ASSERT_EQ(login.status, 200) << login.body;
        signed_out = token_in(login.body);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // both sessions are on disk by now

        const std::string wrong = R"({"username":"chef","password":"daneben"})";
        const auto flooding = flood(port,
                                    "POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(wrong.size()) + "\r\n\r\n" + wrong,
                                    kFlood);
        EXPECT_EQ(flooding.size(), static_cast<std::size_t>(kFlood));
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood is read and queued
        EXPECT_EQ(http_request(port, "POST", "/api/v1/auth/logout", "", signed_out).status, 204);

        server.send_signal(SIGTERM);
        const auto code = server.wait(std::chrono::seconds(10));
        for (const int fd : flooding) close(fd);
        EXPECT_EQ(code, 0) << server.out() << server.err();  // else killed here, as a service manager would
        expect_in_order(server.out(), {"Server wird beendet\n", "Zustand gespeichert\n"});
    }
    ChildProcess again{server_binary(), {}, env};
    ASSERT_TRUE(again.wait_for_stdout("Corvane-Server lauscht auf")) << again.out() << again.err();
    const int port = listening_port(again.out());
    EXPECT_EQ(http_request(port, "GET", "/api/v1/state", "", signed_out).status, 401);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/state", "", kept).status, 200);
    again.send_signal(SIGINT);
    EXPECT_EQ(again.wait(), 0) << again.err();
}

TEST(ServerRun, FirstStartAnnouncesWhatTheOperatorNeeds) {
    TempDir dir;
    ChildProcess server{server_binary(), {}, isolated_env(dir)};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait(), 0) << server.err();
    expect_in_order(server.out(), {
                                      "info  corvane_server::state: Neue Instanz, Zustand liegt in " +
                                          (dir / "data" / "state.db").string() + "\n",
                                      "warning corvane_server::setup: Instanz ist noch nicht eingerichtet. "
                                      "Setup-Token für das erste Konto: ",
                                      "info  corvane_server: Voice-SFU lauscht auf 127.0.0.1:",
                                      " (UDP)\n",
                                      "info  corvane_server: Corvane-Server lauscht auf 127.0.0.1:",
                                      "info  corvane_server: Server wird beendet\n",
                                  });
    EXPECT_EQ(server.out().find("Log-Filter"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "state.db"));
}

TEST(ServerRun, StateSurvivesARestart) {
    TempDir dir;
    std::string first_token;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "token").string()}});
        ChildProcess server{server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        EXPECT_EQ(http_get(listening_port(server.out()), "/health").status, 200);
        server.send_signal(SIGINT);
        ASSERT_EQ(server.wait(), 0) << server.err();
        const auto shown = (dir / "data" / "state.db").string();
        const auto& out = server.out();
        if (run == 0) {
            EXPECT_NE(out.find("Neue Instanz, Zustand liegt in " + shown + "\n"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("Zustand aus " + shown + " geladen\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("Neue Instanz"), std::string::npos) << out;
        }
        expect_in_order(out, {"Server wird beendet\n", "Zustand gespeichert\n"});
        EXPECT_TRUE(std::filesystem::exists(dir / "data" / "state.db"));

        // Without an owner every start makes a new token, and only the file carries it.
        std::ifstream in{dir / "token"};
        std::string token;
        std::getline(in, token);
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(out.find(token), std::string::npos);
        EXPECT_NE(token, first_token);
        first_token = token;
    }
}

TEST(ServerRun, EveryRequestIsLoggedOnceAtDebugLevel) {
    TempDir dir;
    ChildProcess server{server_binary(), {}, isolated_env(dir, {{"CORVANE_LOG_LEVEL", "debug"}})};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    int port = listening_port(server.out());
    EXPECT_EQ(http_get(port, "/health").status, 200);
    EXPECT_EQ(http_get(port, "/api/v1/health").status, 404);
    ASSERT_TRUE(server.wait_for_stdout("(unbekannte Route)"));
    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait(), 0) << server.err();
    const auto& out = server.out();
    expect_in_order(out, {"debug corvane_server: Log-Filter: info,corvane_server=debug,corvane_sfu=debug,"
                          "corvane_core=debug\n",
                          "debug corvane_server: GET /health → 200 in ",
                          "debug corvane_server: GET (unbekannte Route) → 404 in "});
    EXPECT_EQ(out.find("GET /health → 200", out.find("GET /health → 200") + 1), std::string::npos);
}

TEST(ServerRun, VoiceDisabledStartsNoForwarding) {
    TempDir dir;
    auto file = dir.write("c.toml", "[voice]\nenabled = false\n");
    ChildProcess server{server_binary(), {file.string()}, isolated_env(dir)};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait(), 0) << server.err();
    EXPECT_EQ(server.out().find("Voice-SFU"), std::string::npos) << server.out();
}

TEST(ServerRun, SetupTokenFileThatCannotBeWrittenEndsTheStartAfterTheStateExists) {
    TempDir dir;
    auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "missing" / "token").string()}});
    ChildProcess server{server_binary(), {}, env};
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.err(), "Fehler: No such file or directory\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "state.db"));
    EXPECT_EQ(server.out().find("Setup-Token"), std::string::npos);
}

// Holds a loopback port of the given socket type for the life of a test.
class HeldPort {
public:
    explicit HeldPort(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (type == SOCK_STREAM) listen(fd_, 1);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST(ServerRun, PortInUseFailsBeforeTheDataDirectoryIsTouched) {
    HeldPort held{SOCK_STREAM};
    TempDir dir;
    ChildProcess server{server_binary(), {}, isolated_env(dir, {{"CORVANE_BIND", held.address()}})};
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.err(), "Fehler: Address already in use\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ServerRun, VoicePortInUseEndsTheStartAfterTheStateIsWritten) {
    HeldPort held{SOCK_DGRAM};
    TempDir dir;
    ChildProcess server{server_binary(), {}, isolated_env(dir, {{"CORVANE_VOICE_BIND", held.address()}})};
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.err(), "Fehler: Address already in use\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "state.db"));
    EXPECT_EQ(server.out().find("lauscht auf"), std::string::npos) << server.out();
}

TEST(ServerRun, LogShapedByLevelAndColourSettings) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool listening_line;
        bool filter_line;
        bool colours;
    };
    const Case cases[] = {
        {"defaults", {}, true, false, true},
        {"NO_COLOR set but empty keeps colours", {{"NO_COLOR", ""}}, true, false, true},
        {"NO_COLOR=1", {{"NO_COLOR", "1"}}, true, false, false},
        {"warn hides info lines", {{"CORVANE_LOG_LEVEL", "warn"}, {"NO_COLOR", "1"}}, false, false, false},
        {"debug shows the filter", {{"CORVANE_LOG_LEVEL", "debug"}, {"NO_COLOR", "1"}}, true, true, false},
        {"the variable overrides the level",
         {{"CORVANE_LOG_LEVEL", "warn"}, {"SPDLOG_LEVEL", "corvane_server=debug"}, {"NO_COLOR", "1"}},
         true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto env = isolated_env(dir, c.env);
        if (!c.env.contains("NO_COLOR")) env.erase("NO_COLOR");
        ChildProcess server{server_binary(), {}, env};
        // Without the listening line there is no sign of readiness, so the set-up token line
        // (a warning, shown at every level here) or a short wait stands in.
        server.wait_for_stdout(c.listening_line ? "lauscht auf" : "Setup-Token", std::chrono::seconds(5));
        server.send_signal(SIGINT);
        ASSERT_EQ(server.wait(), 0) << server.err();
        const auto& out = server.out();
        EXPECT_EQ(out.find("Corvane-Server lauscht auf") != std::string::npos, c.listening_line) << out;
        EXPECT_EQ(out.find("Log-Filter: warn") != std::string::npos ||
                      out.find("Log-Filter: info,corvane_server=debug") != std::string::npos,
                  c.filter_line)
            << out;
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colours) << out;
    }
}

TEST(ServerRun, StartupErrorsEndWithOneLine) {
    TempDir dir;
    auto bad_level = dir.write("bad.toml", "log_level = \"loud\"\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err_prefix;
    };
    const Case cases[] = {
        {"configured filter does not parse", {bad_level.string()}, {}, "Fehler: ungültiges log_level loud: "},
        {"configuration named by CORVANE_CONFIG", {}, {{"CORVANE_CONFIG", (dir / "none.toml").string()}},
         "Fehler: Konfigurationsdatei " + (dir / "none.toml").string() + " nicht lesbar: "},
        {"empty CORVANE_CONFIG names the empty path", {}, {{"CORVANE_CONFIG", ""}},
         "Fehler: Konfigurationsdatei  nicht lesbar: "},
        {"bad override", {}, {{"CORVANE_VOICE_BIND", "nowhere"}}, "Fehler: ungültiger Wert für CORVANE_VOICE_BIND: nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess server{server_binary(), c.args, isolated_env(dir, c.env)};
        EXPECT_EQ(server.wait(), 1);
        EXPECT_EQ(server.err().rfind(c.err_prefix, 0), 0u) << server.err();
        EXPECT_EQ(std::count(server.err().begin(), server.err().end(), '\n'), 1) << server.err();
        EXPECT_EQ(server.out(), "");  // nothing was logged before the failure
    }
}


struct FileState {
    std::uintmax_t size;
    std::filesystem::file_time_type written;
    std::filesystem::perms perms;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// Every entry below `dir` with its size, time of writing and mode.
std::map<std::string, FileState> entries_below(const std::filesystem::path& dir) {
    std::map<std::string, FileState> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{dir}) {
        entries[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time(),
                                          entry.status().permissions()};
    }
    return entries;
}

// A second server on a data directory in use would write the same database from its own memory.
// It is refused before it touches anything; --check-config takes no hold; and the hold goes with
// its process, even one killed outright.
TEST(ServerRun, ASecondServerOnAHeldDataDirectoryIsRefused) {
    TempDir dir;
    const auto env = isolated_env(dir);  // each binds a port of its own
    ChildProcess holder{server_binary(), {}, env};
    ASSERT_TRUE(holder.wait_for_stdout("Corvane-Server lauscht auf")) << holder.out() << holder.err();
    const auto before = entries_below(dir / "data");

    ChildProcess second{server_binary(), {}, env};
    EXPECT_EQ(second.wait(), 1) << second.out();
    EXPECT_EQ(second.err(), "Fehler: Datenverzeichnis " + (dir / "data").string() +
                                " nicht verfügbar: wird bereits von einem anderen Prozess verwendet\n");
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(entries_below(dir / "data"), before);

    const auto file = dir.write("c.toml", "data_dir = \"" + (dir / "data").string() + "\"\n");
    ChildProcess check{server_binary(), {"--check-config", file.string()}, env};
    EXPECT_EQ(check.wait(), 0) << check.err();

    holder.send_signal(SIGKILL);
    ASSERT_TRUE(holder.wait().has_value());
    ChildProcess after{server_binary(), {}, env};
    ASSERT_TRUE(after.wait_for_stdout("Corvane-Server lauscht auf")) << after.out() << after.err();
    EXPECT_NE(after.out().find("Zustand aus " + (dir / "data" / "state.db").string() + " geladen\n"), std::string::npos);
    after.send_signal(SIGTERM);
    EXPECT_EQ(after.wait(), 0) << after.err();
}

// A store cut off by kill -9, or given up on by a stop, leaves its temporary file, and nothing
// renames it later. The next start removes exactly those; blobs stay, named by a record or not.
TEST(ServerRun, TemporaryFilesOfAnEarlierRunAreRemovedAtStart) {
    TempDir dir;
    const auto env = isolated_env(dir, {{"CORVANE_SETUP_TOKEN_FILE", (dir / "token").string()}});
    const std::vector<std::string> contents = {"erster Anhang", "zweiter Anhang"};
    std::vector<std::string> ids;
    std::string owner;
    {
        ChildProcess server{server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        const int port = listening_port(server.out());
        owner = register_owner(port, dir / "token");
        for (const auto& content : contents) {
            const auto uploaded = http_request(port, "POST", "/api/v1/files", content, owner, "application/octet-stream");
            ASSERT_EQ(uploaded.status, 201) << uploaded.body;
            const auto at = uploaded.body.find("\"id\":");
            ASSERT_NE(at, std::string::npos) << uploaded.body;
            ids.push_back(std::to_string(std::stoull(uploaded.body.substr(at + 5))));
        }
        server.send_signal(SIGTERM);
        ASSERT_EQ(server.wait(), 0) << server.err();
    }

    const auto files = dir / "data" / "files";
    const auto first = blobs::sha256_hex(contents[0]);
    const auto unnamed = blobs::sha256_hex("ohne Datensatz");
    dir.write("data/files/" + unnamed, "ohne Datensatz");
    const std::vector<std::pair<std::string, std::size_t>> temps = {
        {"." + first + ".0123456789abcdef.tmp", 1000},   // a second store of a content already kept
        {"." + unnamed + ".fedcba9876543210.tmp", 500},  // a store that never finished
    };
    const std::vector<std::string> kept = {
        first, blobs::sha256_hex(contents[1]), unnamed,
        "." + first + ".0123456789ABCDEF.tmp",  // upper case: not a name the store writes
        "." + first + ".0123456789abcde.tmp",   // one digit short
        "." + first + ".0123456789abcdef.tmp~", "notiz.tmp",
    };
    for (const auto& [name, size] : temps) dir.write("data/files/" + name, std::string(size, 'x'));
    for (const auto& name : kept) {
        if (!std::filesystem::exists(files / name)) dir.write("data/files/" + name, "nicht anfassen");
    }

    ChildProcess server{server_binary(), {}, env};
    ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
    for (const auto& [name, size] : temps) EXPECT_FALSE(std::filesystem::exists(files / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(files / name)) << name;
    const int port = listening_port(server.out());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto downloaded = http_request(port, "GET", "/api/v1/files/" + ids[i], "", owner);
        EXPECT_EQ(downloaded.status, 200) << ids[i];
        EXPECT_EQ(downloaded.body, contents[i]);
    }
    server.send_signal(SIGTERM);
    ASSERT_EQ(server.wait(), 0) << server.err();
    expect_in_order(server.out(), {"info  corvane_server: Liegengebliebene temporäre Dateien in " + files.string() +
                                       " entfernt: 2, zusammen 1500 Bytes\n",
                                   "Corvane-Server lauscht auf"});
}

}  // namespace
}  // namespace corvane::server
