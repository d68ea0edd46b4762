#include "server/src/persist/legacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/src/forms/account_json.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "server/src/base/log.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"

namespace corvane::server::persist {

struct LegacyHeader {
    std::uint32_t version = 0;
};

}  // namespace corvane::server::persist

namespace corvane::json {

template <>
inline constexpr auto form<server::persist::LegacyHeader> =
    record<server::persist::LegacyHeader>("Header", field("version", &server::persist::LegacyHeader::version));

template <>
inline constexpr auto form<server::persist::LegacySnapshot> = record<server::persist::LegacySnapshot>(
    "Snapshot", field("version", &server::persist::LegacySnapshot::version),
    field("next_id", &server::persist::LegacySnapshot::next_id),
    field("next_seq", &server::persist::LegacySnapshot::next_seq),
    field("community", &server::persist::LegacySnapshot::community),
    field("accounts", &server::persist::LegacySnapshot::accounts),
    field("sessions", &server::persist::LegacySnapshot::sessions),
    field("messages", &server::persist::LegacySnapshot::messages),
    field("invite_codes", &server::persist::LegacySnapshot::invite_codes),
    // Optional but not defaulted: the object form may leave it out, the array form must hold it.
    field("server_password", &server::persist::LegacySnapshot::server_password),
    field("bots", &server::persist::LegacySnapshot::bots),
    field("bot_tokens", &server::persist::LegacySnapshot::bot_tokens),
    field("devices", &server::persist::LegacySnapshot::devices).or_default(),
    field("commits", &server::persist::LegacySnapshot::commits).or_default());

}  // namespace corvane::json

namespace corvane::server::persist {
namespace {

constexpr std::string_view kTarget = "corvane_server::persist";

IoError system_error(int code) { return IoError::from_system(std::error_code{code, std::generic_category()}); }

// "state.db" -> "state.db.migrating": the path's extension replaced, as for the other names.
std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
    path.replace_extension(std::string{extension});
    return path;
}

Result<void, IoError> remove_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{system_error(errno)};
    return {};
}

// Never replaces: a database that appeared meanwhile is live and must stay. Where the file
// system cannot rename without replacing, a hard link does the same (it fails on an existing
// name) and the temporary name is dropped after.
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Err{system_error(errno)};
    if (::link(from.c_str(), to.c_str()) != 0) return Err{system_error(errno)};
    if (::unlink(from.c_str()) != 0) return Err{system_error(errno)};
    return {};
}

// A rename is durable only once its directory is: without this a crash could bring back the
// old file beside a database that never reached the disk.
Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
    const std::filesystem::path target = dir.empty() ? std::filesystem::path{"."} : dir;
    int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err{system_error(errno)};
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return Err{system_error(saved)};
    return {};
}

enum class Presence { absent, present };

// Only "no such file" counts as absent: any other failure to look (permissions, I/O) must stop
// start-up, or an old state.json could be migrated over a database we merely failed to see.
Result<Presence, IoError> presence(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return Presence::present;
    if (errno == ENOENT) return Presence::absent;
    return Err{system_error(errno)};
}

// The whole file, or nothing when it does not exist. Start-up refused anything but a regular
// file before; should one have taken its place since, the open must still not wait for a FIFO's
// writer, nor the read for one that never ends.
Result<std::optional<std::string>, IoError> read_if_present(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Err{system_error(errno)};
    }
    if (struct stat info{}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Err{IoError::other(fmt::format("{} ist keine reguläre Datei", path.string()))};
    }
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            return Err{system_error(saved)};
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(bytes)};
}

template <class Table, class Value>
Result<Table, IoError> index_pairs(const std::vector<std::pair<std::string, Value>>& pairs) {
    Table table;
    for (const auto& [text, value] : pairs) {
        auto digest = decode_hash_hex(text);
        if (!digest) return Err{std::move(digest).error()};
        table.insert_or_assign(digest.value(), value);  // of two equal digests the later stays
    }
    return table;
}

}  // namespace

Result<std::uint32_t, IoError> read_legacy_version(std::string_view bytes) {
    auto header = json::read_json<LegacyHeader>(bytes);
    if (!header) return Err{IoError::invalid_data(header.error().text())};
    return header->version;
}

Result<LegacySnapshot, IoError> read_legacy_snapshot(std::string_view bytes) {
    auto snapshot = json::read_json<LegacySnapshot>(bytes);
    if (!snapshot) return Err{IoError::invalid_data(snapshot.error().text())};
    return std::move(snapshot).value();
}

std::string write_legacy_snapshot(const LegacySnapshot& snapshot) { return json::to_json(snapshot); }

Result<void, IoError> migrate_state_json(const std::filesystem::path& db_path, const std::filesystem::path& json_path,
                                         std::string_view bytes) {
    auto version = read_legacy_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (version.value() != 1 && version.value() != 2) {
        return Err{IoError::invalid_data(
            fmt::format("Version {} wird nicht unterstützt (erwartet {})", version.value(), kLegacyVersion))};
    }
    auto read = read_legacy_snapshot(bytes);
    if (!read) return Err{std::move(read).error()};
    LegacySnapshot& snapshot = read.value();

    // Streaming and camera rights came later; whoever could speak then may share both now.
    if (snapshot.version == 1) {
        for (auto& [id, role] : snapshot.community.server.roles) {
            if (role.permissions.contains(core::Permissions::SPEAK))
                role.permissions |= core::Permissions::STREAM | core::Permissions::VIDEO;
        }
    }

    auto sessions = index_pairs<decltype(ServerData::sessions)>(snapshot.sessions);
    if (!sessions) return Err{std::move(sessions).error()};
    auto invite_codes = index_pairs<decltype(ServerData::invite_codes)>(snapshot.invite_codes);
    if (!invite_codes) return Err{std::move(invite_codes).error()};
    auto bot_tokens = index_pairs<decltype(ServerData::bot_tokens)>(snapshot.bot_tokens);
    if (!bot_tokens) return Err{std::move(bot_tokens).error()};

    ServerData data;
    data.server_password = std::move(snapshot.server_password);
    for (auto& [name, account] : snapshot.accounts) data.accounts.insert_or_assign(name, std::move(account));
    data.sessions = std::move(sessions).value();
    data.invite_codes = std::move(invite_codes).value();
    data.bot_tokens = std::move(bot_tokens).value();
    data.bots = std::move(snapshot.bots);
    data.devices = std::move(snapshot.devices);
    for (auto& [container, list] : snapshot.messages) {
        data.messages[container].assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    for (auto& [conversation, log] : snapshot.commits)
        data.commits[conversation] = std::deque<core::CommitEntry>(std::make_move_iterator(log.begin()),
                                                                   std::make_move_iterator(log.end()));

    // Nothing above touched a file. From here on, state.db appears only by the final rename,
    // so it never holds half a migration.
    const auto temporary = with_extension(db_path, "db.migrating");
    const auto journal = with_extension(temporary, "migrating-journal");
    const auto migrated = with_extension(json_path, "json.migrated");
    if (auto removed = remove_if_present(temporary); !removed) return removed;
    if (auto removed = remove_if_present(journal); !removed) return removed;
    {
        auto store = Store::open(temporary, /*wal=*/false);
        if (!store) return Err{std::move(store).error()};
        auto written = store->write(WriteBatch::full(snapshot.next_id, snapshot.next_seq, snapshot.community, data));
        if (!written) return written;
        if (auto closed = store->close(); !closed) return closed;
    }
    const auto dir = db_path.parent_path();
    if (auto renamed = rename_no_replace(temporary, db_path); !renamed) return renamed;
    if (auto synced = sync_directory(dir); !synced) return synced;
    if (std::rename(json_path.c_str(), migrated.c_str()) != 0) return Err{system_error(errno)};
    if (auto synced = sync_directory(json_path.parent_path()); !synced) return synced;

    log::info(kTarget, "{} in {} übernommen, die alte Datei liegt unter {}", json_path.string(), db_path.string(),
              migrated.string());
    return {};
}

Result<void, IoError> run_legacy_step(const std::filesystem::path& db_path, const std::filesystem::path& json_path) {
    auto database = presence(db_path);
    if (!database) return Err{std::move(database).error()};
    if (database.value() == Presence::absent) {
        auto bytes = read_if_present(json_path);
        if (!bytes) return Err{std::move(bytes).error()};
        if (!bytes->has_value()) return {};
        return migrate_state_json(db_path, json_path, **bytes);
    }
    auto old = presence(json_path);
    if (old && old.value() == Presence::present) {
        log::warn(kTarget,
                  "{} wird nicht gelesen, der Zustand liegt in {}. Um sie erneut zu übernehmen, bei gestopptem "
                  "Server {} samt -wal und -shm entfernen.",
                  json_path.string(), db_path.string(), db_path.string());
    }
    return {};
}

}  // namespace corvane::server::persist
