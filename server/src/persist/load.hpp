#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/src/community.hpp"
#include "core/src/result.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"

namespace corvane::server::persist {

// What an existing instance starts from.
struct LoadedState {
    core::Community community;
    ServerData data;  // no setup token, no failed attempts: those never reach the disk
    std::uint64_t next_id = 1;
    std::uint64_t next_seq = 1;
};

struct Loaded {
    Store store;                       // knows the digest of every section it read
    std::optional<LoadedState> state;  // none: a new instance, to be seeded and written in full
};

// Opens (creating as needed) data_dir/state.db and reads the stored state back. Called once
// at start-up, before anything is served; any error stops start-up.
Result<Loaded, IoError> load(const std::filesystem::path& data_dir);

// Tables stored under the hex text of a digest, turned into the digest-keyed maps the server
// looks secrets up in. The first key that is no digest ends it with "ungültiger Hash {}";
// keys that decode to the same digest keep the later text's value.
Result<decltype(ServerData::sessions), IoError> index_sessions(const std::map<std::string, Session>& by_text);
template <class Table>
Result<Table, IoError> index_token_hashes(const std::map<std::string, std::uint64_t>& by_text) {
    Table table;
    for (const auto& [text, id] : by_text) {
        auto digest = decode_hash_hex(text);
        if (!digest) return Err{std::move(digest).error()};
        table.insert_or_assign(digest.value(), id);
    }
    return table;
}

}  // namespace corvane::server::persist
