/*
 * Starts a program as a child process with a filtered environment and its standard output and
 * error captured, and offers the helpers the server tests drive it with. The constructor forks and
 * execs. pump is the only place output is read, and wait_for_stdout and wait both loop over it in
 * 50 ms slices until their deadline. wait drains both pipes to end of file before it reaps the
 * child, and the exit code it records keeps send_signal and the destructor from touching the pid
 * again. listening_port and wait_for_port take the port from the captured log, and http_request
 * does one HTTP/1.1 exchange over loopback.
 */
#include "server/tests/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::server::testing {

namespace {

// A prefix test: rfind at position 0 only matches at the start. CORVANE_BINARY_DIR is stripped
// along with the others, so a child never sees it.
bool is_steering_variable(const std::string& entry) {
    return entry.rfind("CORVANE_", 0) == 0 || entry.rfind("SPDLOG_LEVEL=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0;
}

}  // namespace

// Falls back to the working directory when CORVANE_BINARY_DIR is unset. With it set to /b, the
// name corvane-server gives /b/server/corvane-server.
std::string test_program(const std::string& name) {
    const char* dir = std::getenv("CORVANE_BINARY_DIR");
    return std::string{dir ? dir : "."} + "/server/" + name;
}

std::string server_binary() { return test_program("corvane-server"); }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
    // Entries from `env` come after the inherited ones that were kept. Since every steering
    // variable was filtered out first, a test's CORVANE_* setting is the only one of its name.
    std::vector<std::string> env_entries;
    for (char** e = environ; *e; ++e) {
        std::string entry{*e};
        if (!is_steering_variable(entry)) env_entries.push_back(entry);
    }
    for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);

    // All argv and envp strings are built before fork, and the char* arrays point into these
    // vectors, which live until the constructor returns, past execve.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC closes the pipe ends in the child at exec. The dup2 copies on descriptors 1 and 2
    // do not carry the flag, so they are the only ones that survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Exec keeps ignored signals ignored and the mask as it is: a runner that ignores SIGPIPE
        // would hide from the tests what a closed pipe does to the server.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Exit code 127 from chdir or execve failing reaches the test through wait like any other
        // exit.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or its own copies would keep the pipes open and pump
    // would never see end of file after the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    // A child that was already reaped by wait is left alone. Otherwise it is killed and reaped
    // here so no zombie outlives the object.
    if (!exit_code_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Returns false only when both pipes were already closed on entry. A timeout or poll error still
// returns true, which is how callers tell "nothing yet" from "no more output".
bool ChildProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count())) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // POLLHUP and POLLERR are read too, so a closed pipe shows up as a read of 0 or less and
        // gets closed below.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        // At most one 4096-byte chunk per pipe per call; callers loop for more.
        auto got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else {
            // End of file or a read error retires that pipe: its descriptor becomes -1 and later
            // polls skip it.
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole captured stdout is searched each round, so text split across two reads is still
    // found.
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Once both pipes are closed the text can no longer arrive, so this returns false before
        // the deadline.
        if (!pump(std::chrono::milliseconds(50)) && out_.find(text) == std::string::npos) return false;
    }
    return true;
}

// After the exit code is recorded the pid has been reaped and may belong to another process, so no
// signal is sent.
void ChildProcess::send_signal(int signal) {
    if (!exit_code_) kill(pid_, signal);
}

// After this, pump returns false at once, so wait skips draining and goes straight to reaping.
void ChildProcess::close_output() {
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // Repeat calls return the recorded code without waiting again.
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output is drained to end of file first, so out() and err() are complete once an exit code is
    // returned.
    while (pump(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    for (;;) {
        int status = 0;
        // WNOHANG lets the deadline be checked every 10 ms instead of blocking in waitpid.
        auto r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported shell-style as 128 plus the signal: SIGKILL (9) gives
            // 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        usleep(10'000);
    }
}

int listening_port(const std::string& log) {
    const std::string marker = "Corvane-Server lauscht auf ";
    auto at = log.find(marker);
    if (at == std::string::npos) return 0;
    // Without a newline, line_end is npos, and substr takes the rest of the log.
    auto line_end = log.find('\n', at);
    auto line = log.substr(at, line_end - at);
    // The port follows the last colon on the line: a line ending in `:8640` gives 8640. atoi gives
    // 0 when no digits follow.
    auto colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

int wait_for_port(ChildProcess& server) {
    const auto at = server.out().find("Corvane-Server lauscht auf");
    // `at` is looked up once, so there is no waiting when the marker has not yet appeared.
    // Otherwise each round reads for up to 50 ms unless that byte shows up, and the loop ends once
    // a newline follows the marker or after 100 rounds.
    for (int i = 0; i < 100 && at != std::string::npos && server.out().find('\n', at) == std::string::npos; ++i) {
        server.wait_for_stdout("\x01", std::chrono::milliseconds(50));
    }
    return listening_port(server.out());
}

HttpAnswer http_get(int port, const std::string& path) { return http_request(port, "GET", path); }

HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token, const std::string& content_type) {
    // If socket fails, connect on -1 fails too and the empty answer is returned.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpAnswer answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return answer;
    }
    // Connection: close makes the server end the connection after answering, which is what ends
    // the recv loop below.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    // Content-Type and Content-Length are only sent with a non-empty body; the length counts
    // bytes.
    if (!body.empty()) {
        request += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // MSG_NOSIGNAL turns a peer that already closed into an error return here instead of SIGPIPE
    // killing the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return answer;
    }
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    close(fd);
    // Anything not starting with the HTTP/1.1 status line leaves status at 0, the "no answer"
    // value.
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return answer;
    // Nine is the length of "HTTP/1.1 ", so atoi reads the three-digit status code.
    answer.status = std::atoi(raw.c_str() + 9);
    auto body_at = raw.find("\r\n\r\n");
    // The body is everything after the first blank line, taken as is, with no decoding of the
    // transfer encoding.
    if (body_at != std::string::npos) answer.body = raw.substr(body_at + 4);
    return answer;
}

// A run that does not finish within wait's default timeout yields -1, and the ChildProcess
// destructor then kills it.
RunResult run_server_binary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    ChildProcess child{server_binary(), args, env};
    auto code = child.wait();
    return RunResult{code.value_or(-1), child.out(), child.err()};
}

}  // namespace corvane::server::testing
