#include <csignal>

#include "server/src/app/command_line.hpp"
#include "server/src/app/end_process.hpp"

int main(int argc, char** argv) {
    // Output piped into a reader that dies (`| tee log`, a restarting log collector) must cost log
    // lines, not the process and the changes of its last second: a write to the pipe fails with
    // EPIPE instead. Sockets never raised the signal, they send with MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    corvane::server::end_process(corvane::server::run_command_line(argc, argv));
}
