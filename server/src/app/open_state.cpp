/*
 * Brings the server's state into memory at start-up. persist::load either returns a stored
 * instance or nothing. A stored instance is adjusted to this run and handed to AppState::create
 * together with its id and sequence counters. Otherwise a seeded community is built and written to
 * the store as one full batch before the state is returned. Either way the store from the load
 * goes into the AppState, and a load or write failure comes back as the error's message text.
 */
#include "server/src/app/open_state.hpp"

#include <array>

#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/open.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server {

namespace {

// Log target for these messages. It lies below corvane_server in the module path, so the
// corvane_server=debug directive that Config::log_filter builds for debug covers it.
constexpr std::string_view kTarget = "corvane_server::state";
constexpr std::uint64_t kFirstFreeId = 6;  // after the five seed records

}  // namespace

void adjust_loaded_instance(core::Community& community, ServerData& data, const Config& config) {
    community.voice_states.clear();
    data.bots.update_each([](Bot& bot) { bot.stats = BotStats{}; });
    community.name = config.name;
}

core::Community seed_new_instance(const Config& config) {
    return core::Community::seeded(config.name, config.new_instance_join_policy(), std::array<core::Id, 5>{1, 2, 3, 4, 5});
}

core::Result<std::shared_ptr<AppState>, std::string> open_app_state(const Config& config) {
    // Goes through display_lossy because the data directory's bytes need not be UTF-8; the path is
    // only shown in log lines.
    const auto shown_path = display_lossy((config.data_dir / persist::kStateDbName).native());
    auto loaded = persist::load(config.data_dir);
    if (!loaded) return core::Err{std::move(loaded.error().message)};

    AppState::Init init;
    init.config = config;
    init.store = std::move(loaded->store);
    // A present state means an instance already exists, so its stored id and sequence counters are
    // carried over instead of starting again.
    if (loaded->state) {
        auto& stored = *loaded->state;
        adjust_loaded_instance(stored.community, stored.data, config);
        log::info(kTarget, "Zustand aus {} geladen", shown_path);
        init.next_id = stored.next_id;
        init.next_seq = stored.next_seq;
        init.community = std::move(stored.community);
        init.data = std::move(stored.data);
        return AppState::create(std::move(init));
    }

    init.community = seed_new_instance(config);
    init.next_id = kFirstFreeId;
    auto state = AppState::create(std::move(init));

    // Written in full at once, so that a server stopped before its first change still leaves
    // a complete instance behind. Nothing else runs yet; the locks keep the usual order.
    persist::WriteBatch batch;
    // The store lock is taken first and held until the write finishes. The community and data
    // locks are released as soon as the batch has been built from them.
    std::scoped_lock store_lock{state->store_mutex};
    {
        std::scoped_lock community_lock{state->community_mutex};
        std::scoped_lock data_lock{state->data_mutex};
        // The batch holds everything, so the dirty flags and pending writes are reset here; left
        // set, they would describe changes the full write already covers.
        state->community_dirty.store(false);
        state->data_dirty.store(false);
        {
            std::scoped_lock pending_lock{state->pending_mutex};
            state->pending = PendingWrites{};
        }
        batch = persist::WriteBatch::full(state->next_id.load(), state->next_seq.load(), state->community, state->data);
    }
    auto written = state->store->write(batch);
    // On a failed write the newly created state is dropped and start-up receives only the message.
    if (!written) return core::Err{std::move(written.error().message)};
    log::info(kTarget, "Neue Instanz, Zustand liegt in {}", shown_path);
    return state;
}

}  // namespace corvane::server
