#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/accounts.hpp"
#include "core/src/community.hpp"
#include "core/src/message.hpp"
#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"

// The older single-file state, "state.json", and its one-time move into state.db. The file is
// only ever read: nothing in this build writes it.
namespace corvane::server::persist {

inline constexpr const char* kLegacyStateName = "state.json";
inline constexpr std::uint32_t kLegacyVersion = 2;

// The whole older document. The records are today's stored forms; it differs from the database
// only in holding the digest tables as lists of [digest text, value] pairs and the message and
// commit rows as members of the document.
struct LegacySnapshot {
    std::uint32_t version = 0;
    std::uint64_t next_id = 0;
    std::uint64_t next_seq = 0;
    core::Community community;
    std::map<std::string, core::Account> accounts;  // by user name; a repeated name keeps the later
    std::vector<std::pair<std::string, core::Session>> sessions;
    std::map<core::Id, std::vector<core::Message>> messages;  // per container, as written
    std::vector<std::pair<std::string, std::uint64_t>> invite_codes;
    std::optional<std::string> server_password;
    std::map<std::uint64_t, core::Bot> bots;
    std::vector<std::pair<std::string, std::uint64_t>> bot_tokens;
    std::map<core::DeviceId, core::Device> devices;
    std::map<core::ConversationId, std::vector<core::CommitEntry>> commits;  // oldest first

    bool operator==(const LegacySnapshot&) const = default;
};

// The version member alone, read before anything else so that a file of an unknown version is
// refused by its number rather than by whatever its other members look like.
core::Result<std::uint32_t, IoError> read_legacy_version(std::string_view bytes);
// The whole document; every failure is the reader's text with its line and column.
core::Result<LegacySnapshot, IoError> read_legacy_snapshot(std::string_view bytes);
// The document as this build would have written it; for tests and benchmarks.
std::string write_legacy_snapshot(const LegacySnapshot& snapshot);

// Turns the older file into state.db: read and checked completely in memory, written to a
// temporary database, renamed into place (never over an existing state.db), and the old file
// renamed to "state.json.migrated".
core::Result<void, IoError> migrate_state_json(const std::filesystem::path& db_path, const std::filesystem::path& json_path,
                                         std::string_view bytes);

// Run before state.db is opened: migrates when only state.json exists, warns and reads nothing
// when both exist.
core::Result<void, IoError> run_legacy_step(const std::filesystem::path& db_path, const std::filesystem::path& json_path);

}  // namespace corvane::server::persist
