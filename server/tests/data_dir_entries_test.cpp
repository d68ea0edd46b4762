#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/base/setup_token.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/open.hpp"
#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

enum class Make { fifo, socket, directory, file, dangling_link, link_to_file, link_to_fifo };

// Puts `kind` at `path`; a link leads to `elsewhere`, which it makes first unless the link dangles.
void make(Make kind, const std::filesystem::path& path, const std::filesystem::path& elsewhere) {
    switch (kind) {
        case Make::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; return;
        case Make::directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; return;
        case Make::file: ASSERT_TRUE(std::ofstream{path}.good()) << path; return;
        case Make::socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
            std::memcpy(address.sun_path, path.c_str(), path.native().size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);  // the socket's name stays
            ASSERT_EQ(bound, 0) << path;
            return;
        }
        case Make::dangling_link: break;
        case Make::link_to_file: make(Make::file, elsewhere, {}); break;
        case Make::link_to_fifo: make(Make::fifo, elsewhere, {}); break;
    }
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0) << path;
}

// Every entry below the directory with its type and mode, links not followed: what a start that
// changed, created or removed anything would leave different.
std::map<std::string, unsigned> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, unsigned> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat info{};
        ::lstat(entry.path().c_str(), &info);
        entries[entry.path().string()] = info.st_mode;
    }
    struct stat info{};
    ::lstat(dir.c_str(), &info);
    entries[dir.string()] = info.st_mode;
    return entries;
}

// The environment of a server on `data` whose setup token goes to `token`.
std::map<std::string, std::string> server_env(const std::filesystem::path& data, const std::filesystem::path& token) {
    return {{"CORVANE_BIND", "127.0.0.1:0"},
            {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
            {"CORVANE_DATA_DIR", data.string()},
            {"CORVANE_SETUP_TOKEN_FILE", token.string()},
            {"NO_COLOR", "1"}};
}

constexpr core::UserId kOwner = 42;

// A stored instance in `dir`, as an earlier run left it; `owner` 0: nobody has set it up yet.
void write_instance(const std::filesystem::path& dir, core::UserId owner) {
    auto opened = persist::load(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto community = core::Community::seeded("Test", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    community.server.owner = owner;
    ASSERT_TRUE(opened->store.write(persist::WriteBatch::full(6, 1, community, ServerData{})).has_value());
}

// A FIFO where the start opens a file would hang it for good in the open, with its port bound and
// a stop signal it acts on only once serving began; a dangling link would have a file created
// wherever it points; a `files` that is no directory would have the server start and fail every
// upload. Each ends the start at once with one line naming the entry, before anything is opened
// or changed: the data directory stays open (0755), `files/` keeps its mode and the temporary
// file of a cut-off upload, and no database appears.
TEST(DataDirEntries, AStartRefusesAnEntryThatIsNotWhatItMustBe) {
    enum class Layout {
        plain,         // a data directory with `files/` holding a cut-off upload's temporary file
        linked_db,     // as plain, and `state.db` a link to other/state.db, an empty file
        no_data_dir,   // nothing: a new instance
    };
    struct Case {
        const char* entry;  // below the test's folder; the data directory is "data", the setup token "setup-token"
        Make kind;
        const char* error;  // after "Fehler: "; "@" is the test's folder
        Layout layout = Layout::plain;
    };
    const Case cases[] = {
        {"data/state.db", Make::fifo, "@/data/state.db ist keine reguläre Datei, sondern ein FIFO"},
        {"data/state.json", Make::fifo, "@/data/state.json ist keine reguläre Datei, sondern ein FIFO"},
        {"setup-token", Make::fifo, "@/setup-token ist keine reguläre Datei, sondern ein FIFO"},
        {"data/state.db", Make::directory, "@/data/state.db ist keine reguläre Datei, sondern ein Verzeichnis"},
        {"data/state.db-wal", Make::dangling_link,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein symbolischer Link ins Leere"},
        {"data/state.db-shm", Make::socket, "@/data/state.db-shm ist keine reguläre Datei, sondern ein Socket"},
        {"data/state.db-journal", Make::link_to_fifo,
         "@/data/state.db-journal ist keine reguläre Datei, sondern ein symbolischer Link auf einen FIFO"},
        {"data/state.db.migrating", Make::fifo,
         "@/data/state.db.migrating ist keine reguläre Datei, sondern ein FIFO"},
        {"data/files", Make::file, "@/data/files ist kein Verzeichnis, sondern eine reguläre Datei"},
        {"data/files", Make::fifo, "@/data/files ist kein Verzeichnis, sondern ein FIFO"},
        {"data/files", Make::dangling_link, "@/data/files ist kein Verzeichnis, sondern ein symbolischer Link ins Leere"},
        {"data/files", Make::link_to_file,
         "@/data/files ist kein Verzeichnis, sondern ein symbolischer Link auf eine reguläre Datei"},
        // SQLite opens the companions without following a link, and fails without naming them.
        {"data/state.db-wal", Make::link_to_file,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein symbolischer Link auf eine reguläre Datei"},
        // SQLite resolves a linked database before it derives its companions' names: they are
        // looked for beside the file it leads to, and not beside the link.
        {"other/state.db-journal", Make::fifo, "@/other/state.db-journal ist keine reguläre Datei, sondern ein FIFO",
         Layout::linked_db},
        {"other/state.db-shm", Make::socket, "@/other/state.db-shm ist keine reguläre Datei, sondern ein Socket",
         Layout::linked_db},
        // A new instance writes its token: the path is refused before the data directory is made.
        {"setup-token", Make::dangling_link, "@/setup-token ist keine reguläre Datei, sondern ein symbolischer Link ins Leere",
         Layout::no_data_dir},
    };
    const auto temp_name = "." + std::string(64, 'a') + "." + std::string(16, 'b') + ".tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        const auto data = dir / "data";
        if (c.layout != Layout::no_data_dir) {
            ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
            if (std::string_view{c.entry} != "data/files") {
                ASSERT_EQ(::mkdir((data / "files").c_str(), 0755), 0);
                dir.write("data/files/" + temp_name, "ein abgebrochener Upload");
            }
        }
        if (c.layout == Layout::linked_db) {
            ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
            make(Make::file, dir / "other/state.db", {});
            ASSERT_EQ(::symlink("../other/state.db", (data / "state.db").c_str()), 0);
        }
        make(c.kind, dir / c.entry, dir / "elsewhere");
        const auto before = snapshot(dir.path());

        testing::ChildProcess server{testing::server_binary(), {}, server_env(data, dir / "setup-token")};
        // Only a hang runs into the deadline.
        EXPECT_EQ(server.wait(std::chrono::seconds(20)), 1) << server.out() << server.err();

        std::string error = c.error;
        // A linked database's folder is named as resolved.
        const auto folder = c.layout == Layout::linked_db ? std::filesystem::canonical(dir.path()) : dir.path();
        error.replace(0, 1, folder.string());
        EXPECT_EQ(server.err(), "Fehler: " + error + "\n") << server.out();
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The setup token is written only while the instance has no owner, so only then is its path
// looked at: an owned instance starts whatever an older layout left there, and leaves it as it is.
// One without an owner refuses what it cannot write, without waiting on a FIFO.
TEST(DataDirEntries, TheSetupTokenPathIsLookedAtOnlyWhenTheTokenIsWritten) {
    struct Case {
        const char* name;
        const char* token;  // below the test's folder; the data directory is "data"
        Make kind;
        core::UserId owner;
        const char* error;  // after "Fehler: "; "@" is the test's folder; empty: it serves
    };
    const Case cases[] = {
        {"owned, a FIFO", "setup-token", Make::fifo, kOwner, ""},
        {"owned, a dangling link", "setup-token", Make::dangling_link, kOwner, ""},
        {"owned, a directory", "setup-token", Make::directory, kOwner, ""},
        {"owned, a FIFO in the data directory", "data/setup-token", Make::fifo, kOwner, ""},
        {"no owner yet, a FIFO", "setup-token", Make::fifo, 0, "@/setup-token ist keine reguläre Datei, sondern ein FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir / "data";
        write_instance(data, c.owner);
        const auto token = dir / c.token;
        make(c.kind, token, dir / "elsewhere");
        if (c.kind != Make::dangling_link) {
            ASSERT_EQ(::chmod(token.c_str(), 0750), 0);
        }
        struct stat before{};
        ASSERT_EQ(::lstat(token.c_str(), &before), 0);

        testing::ChildProcess server{testing::server_binary(), {}, server_env(data, token)};
        if (*c.error == '\0') {
            ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
            EXPECT_EQ(server.out().find("Setup-Token"), std::string::npos) << server.out();
            server.send_signal(SIGTERM);
            EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
        } else {
            // Only a hang runs into the deadline.
            EXPECT_EQ(server.wait(std::chrono::seconds(20)), 1) << server.out() << server.err();
            std::string error = c.error;
            error.replace(0, 1, dir.path().string());
            EXPECT_EQ(server.err(), "Fehler: " + error + "\n") << server.out();
        }
        struct stat after{};
        ASSERT_EQ(::lstat(token.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "nothing made where a link leads";
    }
}

// A `state.db` link to a database elsewhere (another disk, say) is opened where it leads, and so
// are its companions: a FIFO that stands beside the link, where SQLite never looks, is left alone.
TEST(DataDirEntries, ALinkedDatabaseServesItsDataWhateverStandsBesideTheLink) {
    for (const bool fifo_beside : {false, true}) {
        SCOPED_TRACE(fifo_beside ? "a FIFO beside the link" : "nothing wrong");
        TempDir dir;
        const auto data = dir / "data";
        const auto other = dir / "other";
        write_instance(other, kOwner);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::symlink("../other/state.db", (data / "state.db").c_str()), 0);
        if (fifo_beside) make(Make::fifo, data / "state.db-wal", {});

        testing::ChildProcess server{testing::server_binary(), {}, server_env(data, dir / "setup-token")};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        EXPECT_NE(server.out().find("Zustand aus " + (data / "state.db").string() + " geladen"), std::string::npos)
            << server.out();
        EXPECT_EQ(server.out().find("Setup-Token"), std::string::npos) << server.out();
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.out() << server.err();

        EXPECT_TRUE(std::filesystem::is_symlink(data / "state.db"));
        EXPECT_EQ(std::filesystem::is_fifo(std::filesystem::symlink_status(data / "state.db-wal")), fifo_beside);
        auto loaded = persist::load(other);
        ASSERT_TRUE(loaded.has_value() && loaded->state.has_value());
        EXPECT_EQ(loaded->state->community.server.owner, kOwner);
    }
}

// The check above runs before the state is opened; should a FIFO take a file's place after it,
// the start's own opens still neither wait on it nor write into it or change its mode.
TEST(DataDirEntries, TheStartsOwnOpensRefuseAFifoThatTookAFilesPlace) {
    using Refused = bool (*)(const std::filesystem::path& fifo);
    const std::pair<const char*, Refused> cases[] = {
        {"the older state file",
         [](const std::filesystem::path& fifo) {
             return !persist::run_legacy_step(fifo.parent_path() / persist::kStateDbName, fifo);
         }},
        {"the setup token", [](const std::filesystem::path& fifo) { return !write_setup_token_file(fifo, "token"); }},
    };
    for (const auto& [what, refused] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const auto fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
        ASSERT_EQ(::chmod(fifo.c_str(), 0640), 0);
        // Both ends held: no open waits, but a read waits for an end that never comes.
        const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        auto outcome = std::async(std::launch::async, refused, fifo);
        const bool returned = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        ::close(held);  // ends a read that waits, so that a regression fails here rather than hang
        EXPECT_TRUE(returned);
        EXPECT_TRUE(outcome.get());
        struct stat info{};
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}

}  // namespace
}  // namespace corvane::server
