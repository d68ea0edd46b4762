// An empty data directory names the working directory, from the file and from the environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::ChildProcess;
using testing::server_binary;
using testing::TempDir;

// `what` labels the trace output, and `from_file` picks whether the empty directory comes from the
// config file or from the environment.
struct EmptyDirCase {
    const char* what;
    bool from_file;  // data_dir = "" in the file, else CORVANE_DATA_DIR set to nothing
};

// Each variant starts the server twice in the same new temp directory, which is also its working
// directory. Because state.db stays there between runs, the first run must log the new-instance
// line and the second the loaded line.
TEST(EmptyDataDir, StateLivesInTheWorkingDirectory) {
    for (const auto& c : {EmptyDirCase{"file", true}, EmptyDirCase{"environment", false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Both listeners bind port 0 so the OS picks free ports and runs do not collide.
        std::map<std::string, std::string> env{
            {"CORVANE_BIND", "127.0.0.1:0"},
            {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
            {"NO_COLOR", "1"},
        };
        std::vector<std::string> args;
        if (c.from_file) {
            // The file path is the only argument, and its single line sets data_dir to an empty
            // string.
            args.push_back(dir.write("corvane.toml", "data_dir = \"\"\n").string());
        } else {
            env["CORVANE_DATA_DIR"] = "";
        }
        const std::vector<std::string> logged = {"Neue Instanz, Zustand liegt in state.db\n",
                                                 "Zustand aus state.db geladen\n"};
        for (const auto& line : logged) {
            ChildProcess server{std::filesystem::absolute(server_binary()).string(), args, env, dir.path().string()};
            ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
            // SIGINT after the listening line asks for a shutdown that must exit with code 0 and
            // leave stderr empty.
            server.send_signal(SIGINT);
            ASSERT_EQ(server.wait(), 0) << server.err();
            EXPECT_NE(server.out().find("corvane_server::state: " + line), std::string::npos) << server.out();
            EXPECT_EQ(server.err(), "");
            EXPECT_TRUE(std::filesystem::is_regular_file(dir / "state.db"));
        }
    }
}

}  // namespace
}  // namespace corvane::server
