#include "server/src/app/command_line.hpp"

int main(int argc, char** argv) { return corvane::server::run_command_line(argc, argv); }
