/*
 * Turns the data directory into the server's starting AppState. open_app_state opens the store
 * through persist::open_state and seeds a fresh community only when no saved community exists,
 * handing out ids from 6 on. A store that already holds sections is answered with an error message
 * instead. adjust_loaded_instance clears voice states and bot stats and takes the configured name.
 */
#include "server/src/open_state.hpp"

#include <array>

#include "server/src/config.hpp"
#include "server/src/log.hpp"
#include "server/src/persist/open.hpp"
#include "server/src/state.hpp"

namespace corvane::server {

namespace {

constexpr std::string_view kTarget = "corvane_server::state";
constexpr std::uint64_t kFirstFreeId = 6;  // after the five seed records

}  // namespace

void adjust_loaded_instance(core::Community& community, ServerData& data, const Config& config) {
    community.voice_states.clear();
    for (auto& [id, bot] : data.bots) bot.stats = BotStats{};
    community.name = config.name;
}

core::Community seed_new_instance(const Config& config) {
    return core::Community::seeded(config.name, config.new_instance_join_policy(), std::array<core::Id, 5>{1, 2, 3, 4, 5});
}

core::Result<std::shared_ptr<AppState>, std::string> open_app_state(const Config& config) {
    // Computed before opening so the log line names the database file even though only the
    // directory is passed on.
    const auto shown_path = display_lossy((config.data_dir / persist::kStateDbName).native());
    auto opened = persist::open_state(config.data_dir);
    if (!opened) return core::Err{opened.error().message};

    AppState::Init init;
    init.config = config;
    init.store = std::move(opened->store);
    // sections is set only when the database holds a community section, so an existing but empty
    // database still counts as new.
    if (opened->sections) {
        return core::Err{std::string{"gespeicherter Zustand kann noch nicht gelesen werden"}};
    }
    init.community = seed_new_instance(config);
    init.next_id = kFirstFreeId;
    auto state = AppState::create(std::move(init));
    log::info(kTarget, "Neue Instanz, Zustand liegt in {}", shown_path);
    return state;
}

}  // namespace corvane::server
