#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server::testing {

// The server binary as built next to this test suite.
std::string server_binary();
// A program of tests/programs/ built next to it.
std::string test_program(const std::string& name);

// A started corvane-server (or any program) with its standard output and error captured.
// The child gets this process's environment without CORVANE_*, SPDLOG_LEVEL and NO_COLOR,
// plus what `env` sets, so that the machine running the tests cannot steer it; every signal
// starts unblocked at its default action, as from a login shell, whatever the test runner ignores.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `text` shows up on standard output; false on timeout or exit.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void send_signal(int signal);
    // Closes this side of both output pipes, as a log reader that dies would: the child's
    // next write to either meets a pipe without a reader.
    void close_output();
    // Waits for the exit, reading the rest of the output; the exit code, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(std::chrono::milliseconds timeout);  // false once both pipes are closed

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> exit_code_;
};

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The port from the server's "lauscht auf" line, or 0 when it is not there.
int listening_port(const std::string& log);
// The same once the line has shown up on the server's standard output, reading on until it is whole:
// it may come in pieces.
int wait_for_port(ChildProcess& server);

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request on a fresh connection to 127.0.0.1, closed after the answer.
HttpAnswer http_get(int port, const std::string& path);
// The same with any method, a body of `content_type` when not empty, and a bearer token when not empty.
HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& token = {}, const std::string& content_type = "application/json");

RunResult run_server_binary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

}  // namespace corvane::server::testing
