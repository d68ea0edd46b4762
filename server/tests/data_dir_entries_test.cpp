#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

enum class Make { fifo, socket, directory, file, device, dangling_link, link_to_file, link_to_full_file, link_to_fifo };

// Puts `kind` at `path`; a link leads to `elsewhere`, which it makes first unless the link dangles.
void make(Make kind, const std::filesystem::path& path, const std::filesystem::path& elsewhere) {
    switch (kind) {
        case Make::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; return;
        case Make::directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; return;
        case Make::file: ASSERT_TRUE(std::ofstream{path}.good()) << path; return;
        // The null device's numbers.
        case Make::device: ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << path; return;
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
        case Make::link_to_full_file: ASSERT_TRUE(std::ofstream{elsewhere} << "kein Journal"); break;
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
// file of a cut-off upload, and no database appears. The database's companions have a test of
// their own below.
TEST(DataDirEntries, AStartRefusesAnEntryThatIsNotWhatItMustBe) {
    struct Case {
        const char* entry;  // below the test's folder; the data directory is "data", the setup token "setup-token"
        Make kind;
        const char* error;  // after "Fehler: "; "@" is the test's folder
        bool data_dir = true;  // false: none yet, a new instance
    };
    const Case cases[] = {
        {"data/state.db", Make::fifo, "@/data/state.db ist keine reguläre Datei, sondern ein FIFO"},
        {"data/state.json", Make::fifo, "@/data/state.json ist keine reguläre Datei, sondern ein FIFO"},
        {"setup-token", Make::fifo, "@/setup-token ist keine reguläre Datei, sondern ein FIFO"},
        {"data/state.db", Make::directory, "@/data/state.db ist keine reguläre Datei, sondern ein Verzeichnis"},
        {"data/state.db", Make::dangling_link, "@/data/state.db ist keine reguläre Datei, sondern ein symbolischer Link ins Leere"},
        {"data/state.db.migrating", Make::fifo,
         "@/data/state.db.migrating ist keine reguläre Datei, sondern ein FIFO"},
        {"data/files", Make::file, "@/data/files ist kein Verzeichnis, sondern eine reguläre Datei"},
        {"data/files", Make::fifo, "@/data/files ist kein Verzeichnis, sondern ein FIFO"},
        {"data/files", Make::dangling_link, "@/data/files ist kein Verzeichnis, sondern ein symbolischer Link ins Leere"},
        {"data/files", Make::link_to_file,
         "@/data/files ist kein Verzeichnis, sondern ein symbolischer Link auf eine reguläre Datei"},
        // A new instance writes its token: the path is refused before the data directory is made.
        {"setup-token", Make::dangling_link, "@/setup-token ist keine reguläre Datei, sondern ein symbolischer Link ins Leere",
         false},
    };
    const auto temp_name = "." + std::string(64, 'a') + "." + std::string(16, 'b') + ".tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        const auto data = dir / "data";
        if (c.data_dir) {
            ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
            if (std::string_view{c.entry} != "data/files") {
                ASSERT_EQ(::mkdir((data / "files").c_str(), 0755), 0);
                dir.write("data/files/" + temp_name, "ein abgebrochener Upload");
            }
        }
        make(c.kind, dir / c.entry, dir / "elsewhere");
        const auto before = snapshot(dir.path());

        testing::ChildProcess server{testing::server_binary(), {}, server_env(data, dir / "setup-token")};
        // Only a hang runs into the deadline.
        EXPECT_EQ(server.wait(std::chrono::seconds(20)), 1) << server.out() << server.err();
        std::string error = c.error;
        error.replace(0, 1, dir.path().string());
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

// Where `state.db` stands, and where the file its name resolves to lies.
enum class Db {
    plain,          // data/state.db
    same_name,      // data/state.db -> ../other/state.db
    other_name,     // data/state.db -> <the test's folder>/other/corvane.sqlite
    chain,          // data/state.db -> ../hop/db -> ../other/corvane.sqlite
    into_data_dir,  // data/state.db -> real.db beside it
    data_dir_link,  // data -> real-data, which holds state.db
    new_instance,   // no state.db yet
    new_linked,     // data/state.db -> ../other/corvane.sqlite, an empty file: nothing stored yet
};

// Lays `db` out below `dir`, stored with no owner yet unless it is new.
void lay_out(Db db, const TempDir& dir) {
    const auto data = dir / "data";
    const auto other = dir / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    switch (db) {
        case Db::plain: write_instance(data, 0); return;
        case Db::data_dir_link:
            write_instance(dir / "real-data", 0);
            ASSERT_EQ(::symlink("real-data", data.c_str()), 0);
            return;
        case Db::new_instance: ASSERT_EQ(::mkdir(data.c_str(), 0700), 0); return;
        case Db::into_data_dir:
            write_instance(data, 0);
            std::filesystem::rename(data / "state.db", data / "real.db");
            ASSERT_EQ(::symlink("real.db", (data / "state.db").c_str()), 0);
            return;
        case Db::same_name:
        case Db::other_name:
        case Db::chain:
        case Db::new_linked: break;
    }
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    if (db == Db::new_linked) {
        make(Make::file, other / "corvane.sqlite", {});
    } else {
        write_instance(other, 0);
        if (db != Db::same_name) std::filesystem::rename(other / "state.db", other / "corvane.sqlite");
    }
    std::string target = "../other/corvane.sqlite";
    if (db == Db::same_name) target = "../other/state.db";
    if (db == Db::other_name) target = (other / "corvane.sqlite").string();
    if (db == Db::chain) {
        ASSERT_EQ(::mkdir((dir / "hop").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("../other/corvane.sqlite", (dir / "hop/db").c_str()), 0);
        target = "../hop/db";
    }
    ASSERT_EQ(::symlink(target.c_str(), (data / "state.db").c_str()), 0);
}

// SQLite resolves every link of the database's name before it names the companions after the
// file it found, and opens each without following a link: before it opens the -wal of a database
// that holds nothing, or any -journal, it tests the name (following links; an empty file counts as
// none) and removes what it finds, for a database that holds nothing, or, for a write-ahead
// database with pages, opens it only then. The start checks exactly there: what SQLite would wait
// on for good, fail on without naming it, or lose every save through ends the start at once with
// one line naming it, and nothing changed; anything else serves, keeps the owner registered, and
// leaves what stands there (unless SQLite removed it) and what a link leads to as they were. In
// the data directory of a database that is no link, a companion must be, like every other name
// the start opens there, a regular file or a link to one.
TEST(DataDirEntries, TheDatabasesCompanionsAreCheckedWhereSQLiteOpensThem) {
    struct Case {
        const char* name;
        Db db;
        const char* entry;  // below the test's folder; null: nothing out of place
        Make kind;
        const char* error;  // after "Fehler: ", "@" the test's folder; empty: serves and keeps its data
        bool removed = false;  // by SQLite, while serving; never what a link leads to
    };
    const char* const serves = "";
    const Case cases[] = {
        {"nothing wrong, plain", Db::plain, nullptr, Make::file, serves},
        {"nothing wrong, linked", Db::same_name, nullptr, Make::file, serves},
        {"nothing wrong, the data directory a link", Db::data_dir_link, nullptr, Make::file, serves},
        // Beside a database that is no link, the names are in the data directory.
        {"FIFO at -wal", Db::plain, "data/state.db-wal", Make::fifo,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein FIFO"},
        {"socket at -shm", Db::plain, "data/state.db-shm", Make::socket,
         "@/data/state.db-shm ist keine reguläre Datei, sondern ein Socket"},
        {"link to a file at -wal", Db::plain, "data/state.db-wal", Make::link_to_file,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein symbolischer Link auf eine reguläre Datei"},
        {"dangling link at -wal", Db::plain, "data/state.db-wal", Make::dangling_link,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein symbolischer Link ins Leere"},
        {"dangling link at -journal", Db::plain, "data/state.db-journal", Make::dangling_link,
         "@/data/state.db-journal ist keine reguläre Datei, sondern ein symbolischer Link ins Leere"},
        {"link to a FIFO at -journal", Db::plain, "data/state.db-journal", Make::link_to_fifo,
         "@/data/state.db-journal ist keine reguläre Datei, sondern ein symbolischer Link auf einen FIFO"},
        {"FIFO at -wal, the data directory a link", Db::data_dir_link, "data/state.db-wal", Make::fifo,
         "@/data/state.db-wal ist keine reguläre Datei, sondern ein FIFO"},
        // A -journal link to a file: an empty one is no journal to SQLite beside a write-ahead
        // database, and one with content beside a database that holds nothing it removes (the
        // link, not the file); the other way round it opens the link, which fails.
        {"link to an empty file at -journal", Db::plain, "data/state.db-journal", Make::link_to_file, serves},
        {"link to a file at -journal, new", Db::new_instance, "data/state.db-journal", Make::link_to_full_file, serves,
         true},
        {"link to a file at -wal, new", Db::new_instance, "data/state.db-wal", Make::link_to_full_file, serves, true},
        {"link to a file at -journal", Db::plain, "data/state.db-journal", Make::link_to_full_file,
         "@/data/state.db-journal ist keine reguläre Datei, sondern ein symbolischer Link auf eine reguläre Datei"},
        {"link to an empty file at -journal, new", Db::new_instance, "data/state.db-journal", Make::link_to_file,
         "@/data/state.db-journal ist keine reguläre Datei, sondern ein symbolischer Link auf eine reguläre Datei"},
        // Beside a linked database's file, whatever it is called and wherever it lies.
        {"FIFO at -journal, same name", Db::same_name, "other/state.db-journal", Make::fifo,
         "@/other/state.db-journal ist keine reguläre Datei, sondern ein FIFO"},
        {"FIFO at -journal, other name", Db::other_name, "other/corvane.sqlite-journal", Make::fifo,
         "@/other/corvane.sqlite-journal ist keine reguläre Datei, sondern ein FIFO"},
        {"FIFO at -journal, in the data directory", Db::into_data_dir, "data/real.db-journal", Make::fifo,
         "@/data/real.db-journal ist keine reguläre Datei, sondern ein FIFO"},
        {"FIFO at -wal, other name", Db::other_name, "other/corvane.sqlite-wal", Make::fifo,
         "@/other/corvane.sqlite-wal ist keine reguläre Datei, sondern ein FIFO"},
        {"socket at -shm, chain", Db::chain, "other/corvane.sqlite-shm", Make::socket,
         "@/other/corvane.sqlite-shm ist keine reguläre Datei, sondern ein Socket"},
        {"directory at -shm, same name", Db::same_name, "other/state.db-shm", Make::directory,
         "@/other/state.db-shm ist keine reguläre Datei, sondern ein Verzeichnis"},
        {"device at -journal, other name", Db::other_name, "other/corvane.sqlite-journal", Make::device,
         "@/other/corvane.sqlite-journal ist keine reguläre Datei, sondern eine Gerätedatei"},
        {"link to a file at -journal, chain", Db::chain, "other/corvane.sqlite-journal", Make::link_to_full_file,
         "@/other/corvane.sqlite-journal ist keine reguläre Datei, sondern ein symbolischer Link auf eine reguläre Datei"},
        {"link to an empty file at -journal, same name", Db::same_name, "other/state.db-journal", Make::link_to_file,
         serves},
        {"dangling link at -journal, same name", Db::same_name, "other/state.db-journal", Make::dangling_link, serves},
        {"FIFO at -wal, linked and new", Db::new_linked, "other/corvane.sqlite-wal", Make::fifo, serves, true},
        {"directory at -wal, linked and new", Db::new_linked, "other/corvane.sqlite-wal", Make::directory,
         "@/other/corvane.sqlite-wal ist keine reguläre Datei, sondern ein Verzeichnis"},
        // Beside the link, or at the fixed names beside its file, SQLite never looks.
        {"FIFO beside the link", Db::same_name, "data/state.db-wal", Make::fifo, serves},
        {"FIFO at the fixed name", Db::other_name, "other/state.db-wal", Make::fifo, serves},
        {"FIFO beside the link, in the data directory", Db::into_data_dir, "data/state.db-wal", Make::fifo, serves},
        {"socket beside the link, chain", Db::chain, "data/state.db-shm", Make::socket, serves},
        {"device beside the link", Db::new_linked, "data/state.db-journal", Make::device, serves},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root makes a device; the suite's set-up runs as root.
        if (c.kind == Make::device && ::geteuid() != 0) continue;
        TempDir dir;
        const auto data = dir / "data";
        lay_out(c.db, dir);
        const auto elsewhere = dir / "elsewhere";
        if (c.entry) make(c.kind, dir / c.entry, elsewhere);
        const bool links_to_file = c.kind == Make::link_to_file || c.kind == Make::link_to_full_file;
        const std::string target_before = links_to_file ? testing::read_file(elsewhere) : std::string{};
        struct stat entry_before{};
        if (c.entry) {
            ASSERT_EQ(::lstat((dir / c.entry).c_str(), &entry_before), 0);
        }
        const auto before = snapshot(dir.path());

        testing::ChildProcess server{testing::server_binary(), {}, server_env(data, dir / "setup-token")};
        if (*c.error != '\0') {
            // Only a hang runs into the deadline.
            EXPECT_EQ(server.wait(std::chrono::seconds(20)), 1) << server.out() << server.err();
            const bool linked = c.db != Db::plain && c.db != Db::data_dir_link && c.db != Db::new_instance;
            std::string error = c.error;
            error.replace(0, 1, (linked ? std::filesystem::canonical(dir.path()) : dir.path()).string());
            EXPECT_EQ(server.err(), "Fehler: " + error + "\n") << server.out();
            EXPECT_EQ(snapshot(dir.path()), before);
            continue;
        }
        if (!server.wait_for_stdout("Corvane-Server lauscht auf")) {
            ADD_FAILURE() << "does not serve: " << server.out() << server.err();
            continue;
        }
        std::string token;
        std::ifstream{dir / "setup-token"} >> token;
        const auto registered = testing::http_request(
            testing::wait_for_port(server), "POST", "/api/v1/auth/register",
            R"({"username":"owner","password":"ein-langes-passwort","setup_token":")" + token + R"("})");
        EXPECT_EQ(registered.status, 201) << registered.body;
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.out() << server.err();

        if (c.entry) {
            struct stat entry_after{};
            const bool stands = ::lstat((dir / c.entry).c_str(), &entry_after) == 0;
            EXPECT_EQ(stands, !c.removed);
            if (stands) {
                EXPECT_EQ(entry_after.st_mode, entry_before.st_mode);
            }
        }
        if (links_to_file) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(elsewhere)));
            EXPECT_EQ(testing::read_file(elsewhere), target_before);
        }
        auto loaded = persist::load(data);
        EXPECT_TRUE(loaded.has_value() && loaded->state.has_value() &&
                    loaded->state->community.server.owner != core::UserId{0})
            << "the owner's registration is lost";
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
