/*
 * Reads an existing instance's stored state back into memory. load opens the database through
 * open_state and, when sections exist, read_state parses each named section through load_section.
 * For every section it parses, load_section has the Store remember a digest of the exact stored
 * text. Message and commit rows are then streamed from the store, and the hex-keyed secret tables
 * are turned into digest-keyed maps. The Store travels on inside Loaded with the digests it
 * gathered.
 */
#include "server/src/persist/load.hpp"

#include <utility>

#include "core/src/accounts.hpp"
#include "core/src/forms/account_json.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "server/src/persist/open.hpp"

namespace corvane::server::persist {
namespace {

// A missing required section ends the load with "Abschnitt <name> fehlt"; a missing optional one
// yields T{}.
enum class Need { required, optional };

// Reads one section with `read` (text -> Result<T, json::ReadError>). A missing optional
// section is its empty value and leaves no digest behind, so its first save writes it.
template <class T, class Read>
Result<T, IoError> load_section(const SectionMap& sections, Store& store, const std::string& name, Need need,
                                Read read) {
    auto found = sections.find(name);
    if (found == sections.end()) {
        if (need == Need::required) return Err{IoError::invalid_data("Abschnitt " + name + " fehlt")};
        return T{};
    }
    auto value = read(found->second);
    if (!value) return Err{IoError::invalid_data("Abschnitt " + name + ": " + value.error().text())};
    // Recorded only after a successful parse, and taken over the raw stored text rather than any
    // re-serialised form.
    store.remember_section_hash(name, sha256(found->second));
    return std::move(value).value();
}

template <class T>
Result<T, IoError> load_json_section(const SectionMap& sections, Store& store, const std::string& name, Need need) {
    // Generic JSON reader for every section except community, which uses its own deserializer.
    return load_section<T>(sections, store, name, need, [](std::string_view text) { return json::read_json<T>(text); });
}

// Ten sections read one after another, each ending the load on its first error.
#define CORVANE_TRY(var, expr)                                      \
    auto var##_result = (expr);                                     \
    if (!var##_result) return Err{std::move(var##_result).error()}; \
    auto var = std::move(var##_result).value()

// The three required sections come first; any failing section or row returns at once, and the
// partly filled state is dropped.
Result<LoadedState, IoError> read_state(const SectionMap& sections, Store& store) {
    LoadedState state;
    CORVANE_TRY(next_id, load_json_section<std::uint64_t>(sections, store, "next_id", Need::required));
    CORVANE_TRY(next_seq, load_json_section<std::uint64_t>(sections, store, "next_seq", Need::required));
    CORVANE_TRY(community, load_section<core::Community>(sections, store, "community", Need::required,
                                                         [](std::string_view text) {
                                                             return core::deserialize_community(text);
                                                         }));
    CORVANE_TRY(accounts,
                (load_json_section<std::map<std::string, core::Account>>(sections, store, "accounts", Need::optional)));
    CORVANE_TRY(sessions,
                (load_json_section<std::map<std::string, core::Session>>(sections, store, "sessions", Need::optional)));
    CORVANE_TRY(invite_codes,
                (load_json_section<std::map<std::string, std::uint64_t>>(sections, store, "invite_codes",
                                                                         Need::optional)));
    CORVANE_TRY(server_password,
                load_json_section<std::optional<std::string>>(sections, store, "server_password", Need::optional));
    CORVANE_TRY(bots, (load_json_section<std::map<std::uint64_t, core::Bot>>(sections, store, "bots", Need::optional)));
    CORVANE_TRY(bot_tokens, (load_json_section<std::map<std::string, std::uint64_t>>(sections, store, "bot_tokens",
                                                                                     Need::optional)));
    CORVANE_TRY(devices,
                (load_json_section<std::map<std::uint64_t, core::Device>>(sections, store, "devices", Need::optional)));

    ServerData& data = state.data;
    // Rows come in (channel, id) order, so each list is built in ascending id order, which the
    // save's halving search relies on. A message is filed under its own channel field and is
    // kept even when that channel is gone.
    auto messages = for_each_message_text(store, [&](std::string_view text) -> Result<void, IoError> {
        auto message = core::deserialize_message(text);
        if (!message) return Err{IoError::invalid_data(message.error().text())};
        // operator[] creates the channel's list on its first message, so channels without messages
        // get no entry.
        auto& list = data.messages[message->channel];
        list.push_back(std::move(message).value());
        return {};
    });
    if (!messages) return Err{std::move(messages).error()};
    // Positions only order the entries; a gap simply closes up.
    auto commits = for_each_commit_text(store, [&](std::uint64_t conversation, std::string_view text)
                                                   -> Result<void, IoError> {
        auto entry = core::deserialize_commit_entry(text);
        if (!entry) return Err{IoError::invalid_data(entry.error().text())};
        // Appended in the order for_each_commit_text yields rows, which becomes the log's order.
        data.commits[conversation].push_back(std::move(entry).value());
        return {};
    });
    if (!commits) return Err{std::move(commits).error()};

    // Runs after all sections parsed, so a malformed digest key is reported only once every
    // section has been read.
    CORVANE_TRY(session_table, index_sessions(sessions));
    CORVANE_TRY(invite_table, index_token_hashes<decltype(ServerData::invite_codes)>(invite_codes));
    CORVANE_TRY(bot_token_table, index_token_hashes<decltype(ServerData::bot_tokens)>(bot_tokens));

    data.server_password = std::move(server_password);
    for (auto& [name, account] : accounts) data.accounts.insert_or_assign(name, std::move(account));
    data.sessions = std::move(session_table);
    data.invite_codes = std::move(invite_table);
    data.bot_tokens = std::move(bot_token_table);
    data.bots = std::move(bots);
    data.devices = std::move(devices);
    state.community = std::move(community);
    state.next_id = next_id;
    state.next_seq = next_seq;
    return state;
}

#undef CORVANE_TRY

}  // namespace

// std::map iterates keys in ascending text order, so of two keys decoding to one digest the
// greater text wins: "ab…" loses to "b…". A key that fails decode_hash_hex ends the whole
// conversion with that error.
Result<decltype(ServerData::sessions), IoError> index_sessions(const std::map<std::string, Session>& by_text) {
    decltype(ServerData::sessions) table;
    for (const auto& [text, session] : by_text) {
        auto digest = decode_hash_hex(text);
        if (!digest) return Err{std::move(digest).error()};
        table.insert_or_assign(digest.value(), session);
    }
    return table;
}

// Three outcomes: an error, a store with no state for a new instance, or a store with the fully
// read state.
Result<Loaded, IoError> load(const std::filesystem::path& data_dir) {
    auto opened = open_state(data_dir);
    if (!opened) return Err{std::move(opened).error()};
    // No sections means no community yet; the caller seeds and writes everything.
    if (!opened->sections) return Loaded{std::move(opened->store), std::nullopt};
    auto state = read_state(*opened->sections, opened->store);
    if (!state) return Err{std::move(state).error()};
    return Loaded{std::move(opened->store), std::move(state).value()};
}

}  // namespace corvane::server::persist
