#include "server/src/app/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/blob_temps.hpp"
#include "server/src/net/private_files.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/persist/open.hpp"

namespace corvane::server {

namespace {

using core::Err;
using core::Result;

constexpr std::string_view kTarget = "corvane_server";
constexpr mode_t kOpenToOthers = 077;

std::string os_text(int error) {
    return persist::IoError::from_system(std::error_code{error, std::system_category()}).message;
}

std::string shown(const std::filesystem::path& data_dir, const char* name = nullptr) {
    if (!name) return data_dir.empty() ? std::string{"."} : display_lossy(data_dir.native());
    return display_lossy((data_dir / name).native());
}

// Closes on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr const char* kBlobFolder = "files";

// What SQLite opens beside the database, named after the file its name resolves to.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-wal", "-shm", "-journal"};

// The database and its companions in the data directory: what start-up closes to others beside `files/`.
std::vector<std::string> database_names() {
    std::vector<std::string> names{persist::kStateDbName};
    for (const auto suffix : kCompanionSuffixes) names.push_back(std::string{persist::kStateDbName}.append(suffix));
    return names;
}

// The other names in the data directory the start hands to SQLite or opens itself: the
// migration's temporary database, the older release's state file.
std::vector<std::string> other_opened_names() {
    const std::string db = persist::kStateDbName;
    return {db + ".migrating", db + ".migrating-journal", persist::kLegacyStateName};
}

// Whether `dir` names the directory open at `dir_fd`.
bool is_directory_at(int dir_fd, const std::filesystem::path& dir) {
    struct stat there{};
    struct stat here{};
    return ::stat(dir.empty() ? "." : dir.c_str(), &there) == 0 && ::fstat(dir_fd, &here) == 0 &&
           there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

// What the server itself keeps in its data directory: `files/`, the database, the older release's
// state file with what its migration leaves, and the setup token when it is configured to lie
// there. Anything else belongs to someone else.
std::vector<std::string> own_names(const Config& config, int dir_fd) {
    std::vector<std::string> names = database_names();
    for (auto& name : other_opened_names()) names.push_back(std::move(name));
    names.insert(names.end(), {kBlobFolder, std::string{persist::kLegacyStateName} + ".migrated"});
    const auto& token = config.setup_token_file;
    if (token && token->has_filename() && is_directory_at(dir_fd, token->parent_path())) {
        names.push_back(token->filename().string());
    }
    return names;
}

// What stands at a name, in the words of the start's error line: after "sondern", and after "auf".
struct Kind {
    const char* named;
    const char* pointed_to;
};

Kind kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return {"eine reguläre Datei", "eine reguläre Datei"};
        case S_IFDIR: return {"ein Verzeichnis", "ein Verzeichnis"};
        case S_IFIFO: return {"ein FIFO", "einen FIFO"};
        case S_IFSOCK: return {"ein Socket", "einen Socket"};
        case S_IFCHR:
        case S_IFBLK: return {"eine Gerätedatei", "eine Gerätedatei"};
        default: return {"eine Datei unbekannter Art", "eine Datei unbekannter Art"};
    }
}

enum class Must {
    be_file,       // a regular file, also behind a link: our own opens and SQLite's of the database follow one
    be_directory,  // a directory, also behind a link
};

// What stands at a name: the entry itself and, for a link, what it leads to.
struct Standing {
    struct stat entry{};   // not followed
    struct stat target{};  // followed; the entry itself unless it is a link
    bool leads = true;     // false: a link whose target cannot be looked at
    int target_error = 0;  // why not

    bool is_link() const { return S_ISLNK(entry.st_mode); }
    // A link into nothing; a link that cannot be looked at for another reason (a loop, no
    // access) is not described, since every open through it fails at once as well.
    bool dangles() const { return !leads && (target_error == ENOENT || target_error == ENOTDIR); }
};

// None when nothing stands at `name` or it cannot be looked at.
std::optional<Standing> look_at(int at_fd, const char* name) {
    Standing standing;
    if (::fstatat(at_fd, name, &standing.entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    standing.target = standing.entry;
    if (standing.is_link() && ::fstatat(at_fd, name, &standing.target, 0) != 0) {
        standing.leads = false;
        standing.target_error = errno;
    }
    return standing;
}

// In the words of the start's error line, after "sondern".
std::string described(const Standing& standing) {
    if (!standing.is_link()) return kind_of(standing.entry.st_mode).named;
    if (!standing.leads) return "ein symbolischer Link ins Leere";
    return fmt::format("ein symbolischer Link auf {}", kind_of(standing.target.st_mode).pointed_to);
}

std::string not_a_file(const std::string& path_text, const Standing& standing) {
    return fmt::format("{} ist keine reguläre Datei, sondern {}", path_text, described(standing));
}

// The refusal when what stands at a name is not what the start may open there; absent is fine. An
// open of a FIFO waits for a writer that never comes, and SQLite's opens cannot be told not to
// wait, so the start would hang for good with its port bound and a stop signal it only acts on
// once serving began; a dangling link would have the token's write create its target wherever it
// points; and a `files` that is no directory would have every upload fail while the server looks
// healthy. What cannot be looked at passes: its open fails as well, at once.
std::optional<std::string> wrong_entry(const std::optional<Standing>& standing, Must must,
                                       const std::string& path_text) {
    if (!standing || (!standing->leads && !standing->dangles())) return std::nullopt;
    if (standing->leads && (must == Must::be_directory ? S_ISDIR(standing->target.st_mode)
                                                       : S_ISREG(standing->target.st_mode))) {
        return std::nullopt;
    }
    if (must == Must::be_file) return not_a_file(path_text, *standing);
    return fmt::format("{} ist kein Verzeichnis, sondern {}", path_text, described(*standing));
}

// What SQLite finds in the database file when the store opens it, which decides what it does at
// each companion's name before it opens anything there.
enum class DatabaseHolds {
    nothing,  // absent or empty, and no older state file to migrate
    pages,    // pages in rollback mode, as the older state file's migration writes them: the switch
              // to write-ahead logging goes through a rollback journal
    wal_pages,
};

// `database`: what stands at `state.db`, already found to be a regular file, a link to one, or absent.
DatabaseHolds database_holds(int dir_fd, const std::optional<Standing>& database) {
    if (!database) {
        struct stat legacy{};
        const bool migrates = ::fstatat(dir_fd, persist::kLegacyStateName, &legacy, 0) == 0;
        return migrates ? DatabaseHolds::pages : DatabaseHolds::nothing;
    }
    if (!database->leads) return DatabaseHolds::pages;
    if (database->target.st_size == 0) return DatabaseHolds::nothing;
    // The header's read version, byte 19, is 2 for a database in write-ahead mode.
    constexpr off_t kReadVersion = 19;
    const Fd opened{::openat(dir_fd, persist::kStateDbName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    unsigned char version = 0;
    if (opened.fd >= 0 && ::pread(opened.fd, &version, 1, kReadVersion) == 1 && version == 2) {
        return DatabaseHolds::wal_pages;
    }
    return DatabaseHolds::pages;
}

// Whether SQLite gets on with what stands at a companion's name. It opens every companion without
// following a link, so what it opens must be a regular file itself. Before it opens the `-wal` of
// a database that holds nothing, or any `-journal`, it looks for one, following links, and finds
// anything but an empty regular file: beside a database that holds nothing it removes what it
// finds (a directory it cannot), and beside a write-ahead database with pages it opens the
// `-journal` only when it finds one, to roll it back. A FIFO it opens keeps the start waiting for
// good, or takes the log while every save fails; a device it takes for a journal is written to;
// anything else it opens fails without naming the file.
bool sqlite_gets_on(std::string_view suffix, DatabaseHolds holds, const Standing& standing) {
    if (S_ISREG(standing.entry.st_mode)) return true;
    const bool found = standing.leads && (!S_ISREG(standing.target.st_mode) || standing.target.st_size > 0);
    if (holds == DatabaseHolds::nothing && suffix != "-shm") return found && !S_ISDIR(standing.entry.st_mode);
    if (holds == DatabaseHolds::wal_pages && suffix == "-journal") return !found;
    return false;
}

// The database's companions, where SQLite opens them: beside the file its name resolves to,
// every link on the way followed, and named after that file. Those of a database that is no link
// lie in the data directory, the server's own, and must also be what every name the start opens
// there must be, a regular file or a link to one; beside a linked database's file, in a folder
// the operator chose, only what SQLite cannot get on with is refused, and what it removes or
// never opens there is left to it.
Result<void, std::string> check_companions(const Config& config, int dir_fd, const std::optional<Standing>& database) {
    const bool linked = database && database->is_link();
    std::string resolved;
    if (linked) {
        // A link that cannot be resolved fails SQLite's open at once, or was refused as a dangling one.
        const std::unique_ptr<char, decltype(&::free)> path{
            ::realpath((config.data_dir / persist::kStateDbName).c_str(), nullptr), &::free};
        if (!path) return {};
        resolved = path.get();
    }
    const auto holds = database_holds(dir_fd, database);
    for (const auto suffix : kCompanionSuffixes) {
        const std::string name = std::string{persist::kStateDbName}.append(suffix);
        const std::string path = linked ? resolved + std::string{suffix} : std::string{};
        const auto standing = linked ? look_at(AT_FDCWD, path.c_str()) : look_at(dir_fd, name.c_str());
        if (!standing || (!standing->leads && !standing->dangles())) continue;
        const bool kind_fits = standing->leads && S_ISREG(standing->target.st_mode);
        if ((!linked && !kind_fits) || !sqlite_gets_on(suffix, holds, *standing)) {
            return Err{not_a_file(linked ? display_lossy(path) : shown(config.data_dir, name.c_str()), *standing)};
        }
    }
    return {};
}

// Before anything in the directory is opened or changed, so that a refused start leaves all as it found it.
Result<void, std::string> check_entries(const Config& config, int dir_fd) {
    auto shown_at_home = [&](const std::string& name) { return shown(config.data_dir, name.c_str()); };
    auto at_home = [&](const std::string& name, Must must) {
        return wrong_entry(look_at(dir_fd, name.c_str()), must, shown_at_home(name));
    };
    // The database first: its companions are looked for where it leads only once it leads to a file.
    const auto database = look_at(dir_fd, persist::kStateDbName);
    if (auto wrong = wrong_entry(database, Must::be_file, shown_at_home(persist::kStateDbName))) {
        return Err{std::move(*wrong)};
    }
    if (auto checked = check_companions(config, dir_fd, database); !checked) return checked;
    for (const auto& name : other_opened_names()) {
        if (auto wrong = at_home(name, Must::be_file)) return Err{std::move(*wrong)};
    }
    if (auto wrong = at_home(kBlobFolder, Must::be_directory)) return Err{std::move(*wrong)};
    return {};
}

// Neither the database nor the older state file stands in the data directory, or the directory
// itself is missing: this start makes a new instance, which has no owner yet.
bool makes_new_instance(const std::filesystem::path& data_dir) {
    auto absent = [&](const char* name) {
        struct stat entry{};
        return ::lstat((data_dir / name).c_str(), &entry) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    return absent(persist::kStateDbName) && absent(persist::kLegacyStateName);
}

struct Listing {
    std::vector<std::string> others;  // entries that are not the server's, sorted
    std::vector<std::string> links;   // the server's names that stand as symbolic links
    int error = 0;                    // set when the directory could not be listed whole
};

Listing list_entries(int dir_fd, const std::vector<std::string>& own) {
    Listing listing;
    // The listing takes a descriptor of its own: the lock's stays open.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!dir) {
        listing.error = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        return listing;
    }
    for (errno = 0; const dirent* entry = ::readdir(dir); errno = 0) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (std::find(own.begin(), own.end(), name) == own.end()) {
            listing.others.emplace_back(name);
            continue;
        }
        struct stat info{};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            listing.links.emplace_back(name);
        }
    }
    listing.error = errno;
    ::closedir(dir);
    std::sort(listing.others.begin(), listing.others.end());
    std::sort(listing.links.begin(), listing.links.end());
    return listing;
}

// Instances made before their data was private, and copies restored under a umask of 022, have
// their secrets (password hashes, session digests) readable by every local account; SQLite gives
// new -wal and -shm files the database's mode, so they follow. The blobs are not walked: behind a
// closed `files/` none is reachable. The data directory itself is closed only when all it holds is
// the server's: an operator who pointed `data_dir` at a folder shared with other services (or left
// it empty, at the working directory) would otherwise lock those services out. Every change goes
// through a descriptor opened without following a link, so neither a link of one of these names
// nor what it points to is changed.
class Closing {
public:
    Closing(int dir_fd, const std::filesystem::path& data_dir) : dir_fd_(dir_fd), data_dir_(data_dir) {}

    void directory(const Listing& listing) {
        struct stat info{};
        if (::fstat(dir_fd_, &info) != 0) return;
        const mode_t mode = info.st_mode & 07777;
        if ((mode & kOpenToOthers) == 0) return;
        if (listing.error != 0) {
            failed(shown(data_dir_), listing.error);
            return;
        }
        if (listing.others.empty()) {
            close_one(shown(data_dir_), dir_fd_);
            return;
        }
        constexpr std::size_t kShown = 10;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < listing.others.size() && i < kShown; ++i) {
            names.push_back(display_lossy(listing.others[i]));
        }
        std::string what = fmt::format("{} ({:04o}) enthält auch {}", shown(data_dir_), mode, fmt::join(names, ", "));
        if (listing.others.size() > kShown) what += fmt::format(" und {} weitere", listing.others.size() - kShown);
        left_.push_back(std::move(what));
    }

    void link(const std::string& name) {
        left_.push_back(fmt::format("{} ist ein symbolischer Link", shown(data_dir_, name.c_str())));
    }

    // `name` opened and closed to others when it is a file (or, with `directory`, a directory) of
    // its own; no descriptor when it is absent, a link, another kind or unusable. Another kind is
    // not even opened: beside a linked database, where SQLite never looks, a FIFO, a socket or a
    // device may stand at a companion's name, and an open of a device can act on it.
    Fd open_and_close(const std::string& name, bool directory) {
        auto fits = [&](const struct stat& info) { return directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode); };
        struct stat entry{};
        if (::fstatat(dir_fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT) failed(shown(data_dir_, name.c_str()), error);
            return Fd{-1};
        }
        // A link is named from the listing.
        if (!fits(entry)) return Fd{-1};
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
        Fd opened{::openat(dir_fd_, name.c_str(), flags)};
        if (opened.fd < 0) {
            // Gone or replaced by a link since it was looked at: nothing of it to close.
            const int error = errno;
            if (error != ENOENT && error != ELOOP && error != ENOTDIR) failed(shown(data_dir_, name.c_str()), error);
            return opened;
        }
        struct stat info{};
        if (::fstat(opened.fd, &info) != 0 || !fits(info)) return Fd{-1};
        close_one(shown(data_dir_, name.c_str()), opened.fd);
        return opened;
    }

    // `files` opened for the sweep and the sync. A link to a directory is the operator's placement
    // of the blobs (another disk, say): every store and read follows it, so the start does too,
    // but changes no mode through it; a target open to others is named instead.
    Fd blob_folder() {
        struct stat entry{};
        const bool link = ::fstatat(dir_fd_, kBlobFolder, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
        if (!link) return open_and_close(kBlobFolder, /*directory=*/true);
        Fd opened{::openat(dir_fd_, kBlobFolder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
        struct stat info{};
        if (opened.fd < 0 || ::fstat(opened.fd, &info) != 0) {
            const int error = errno;
            log::warn(kTarget, "Verzeichnis {} nicht geöffnet: {}", shown(data_dir_, kBlobFolder), os_text(error));
            return Fd{-1};
        }
        const mode_t mode = info.st_mode & 07777;
        if ((mode & kOpenToOthers) != 0) {
            left_.push_back(fmt::format("{} ist ein symbolischer Link auf {} ({:04o})", shown(data_dir_, kBlobFolder),
                                        target_text(opened.fd), mode));
        }
        return opened;
    }

    void report() const {
        if (!changed_.empty()) log::warn(kTarget, "Zugriff für Gruppe und andere entzogen: {}", fmt::join(changed_, ", "));
        if (!left_.empty()) log::warn(kTarget, "Zugriff für Gruppe und andere nicht entzogen: {}", fmt::join(left_, "; "));
    }

private:
    void close_one(const std::string& path_text, int fd) {
        struct stat info{};
        if (::fstat(fd, &info) != 0) return failed(path_text, errno);
        const mode_t before = info.st_mode & 07777;
        if ((before & kOpenToOthers) == 0) return;
        const mode_t after = before & ~kOpenToOthers;
        if (::fchmod(fd, after) != 0) return failed(path_text, errno);
        changed_.push_back(fmt::format("{} {:04o} → {:04o}", path_text, before, after));
    }

    // The directory the descriptor holds, as the kernel resolved it; the link's own text where
    // /proc is not mounted.
    std::string target_text(int fd) const {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
        if (ec) target = std::filesystem::read_symlink(data_dir_ / kBlobFolder, ec);
        return display_lossy(target.native());
    }

    static void failed(const std::string& path_text, int error) {
        log::warn(kTarget, "Zugriff für Gruppe und andere auf {} nicht entzogen: {}", path_text, os_text(error));
    }

    int dir_fd_;
    const std::filesystem::path& data_dir_;
    std::vector<std::string> changed_;
    std::vector<std::string> left_;
};

void remove_leftover_temps(int files_fd, const std::filesystem::path& data_dir) {
    const auto dir = display_lossy(blobs::blob_dir(data_dir).native());
    auto removed = blobs::remove_temps(files_fd);
    if (!removed) {
        log::warn(kTarget, "Temporäre Dateien in {} nicht entfernt: {}", dir, removed.error().message);
        return;
    }
    if (removed->files == 0) return;
    log::info(kTarget, "Liegengebliebene temporäre Dateien in {} entfernt: {}, zusammen {} Bytes", dir,
              removed->files, removed->bytes);
}

// A blob an earlier process renamed into place just before it ended may never have had its name
// synced; a store that finds it present trusts it, and the record it then saves must not outlive
// the name. One sync here covers every name the directory holds.
void sync_blob_names(int files_fd, const std::filesystem::path& data_dir) {
    const auto dir = blobs::blob_dir(data_dir);
    auto synced = blobs::sync_names(files_fd, dir);
    if (synced) return;
    log::warn(kTarget, "Verzeichnis {} nicht auf das Speichermedium geschrieben: {}", display_lossy(dir.native()),
              synced.error().message);
}

}  // namespace

int (*flock_data_dir)(int fd, int operation) = ::flock;

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& data_dir) {
    // A directory that cannot be made or opened fails with the system's text alone, as opening
    // the state always has; a lock that cannot be taken is a refusal of our own, naming it.
    auto failed = [](int error) { return Err{os_text(error)}; };
    // The working directory exists; the file system would refuse to create it.
    if (!data_dir.empty()) {
        if (auto ec = net::create_private_directories(data_dir)) return failed(ec.value());
    }
    const char* path = data_dir.empty() ? "." : data_dir.c_str();
    DataDirLock lock{::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (lock.fd() < 0) return failed(errno);
    while (flock_data_dir(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return Err{fmt::format("Datenverzeichnis {} nicht verfügbar: wird bereits von einem anderen "
                                   "Prozess verwendet",
                                   shown(data_dir))};
        }
        // A file system without locks (some network mounts) cannot keep a second server out.
        return Err{fmt::format("Datenverzeichnis {} nicht sperrbar: {}", shown(data_dir), os_text(errno))};
    }
    return lock;
}

Result<void, std::string> check_setup_token_path(const Config& config) {
    const auto& token = config.setup_token_file;
    if (!token) return {};
    if (auto wrong = wrong_entry(look_at(AT_FDCWD, token->c_str()), Must::be_file, display_lossy(token->native()))) {
        return Err{std::move(*wrong)};
    }
    return {};
}

Result<DataDirLock, std::string> take_data_dir(const Config& config) {
    // A new instance has no owner, so this start writes the setup token: a path the token cannot
    // be written to is refused before even the data directory is made. For a stored instance
    // whether it has an owner is known only once its state is open.
    if (makes_new_instance(config.data_dir)) {
        if (auto checked = check_setup_token_path(config); !checked) return Err{checked.error()};
    }
    auto lock = lock_data_dir(config.data_dir);
    if (!lock) return lock;
    const int dir_fd = lock->fd();
    if (auto checked = check_entries(config, dir_fd); !checked) return Err{checked.error()};
    const auto own = own_names(config, dir_fd);
    const auto listing = list_entries(dir_fd, own);

    Closing closing{dir_fd, config.data_dir};
    closing.directory(listing);
    const Fd files = closing.blob_folder();
    for (const auto& name : database_names()) closing.open_and_close(name, /*directory=*/false);
    for (const auto& name : listing.links) {
        if (name != kBlobFolder) closing.link(name);
    }
    closing.report();

    if (files.fd >= 0) {
        remove_leftover_temps(files.fd, config.data_dir);
        sync_blob_names(files.fd, config.data_dir);
    }
    return lock;
}

}  // namespace corvane::server
