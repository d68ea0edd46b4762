#include "server/src/app/command_line.hpp"
#include "server/src/app/end_process.hpp"

int main(int argc, char** argv) { corvane::server::end_process(corvane::server::run_command_line(argc, argv)); }
