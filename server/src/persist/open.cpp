#include "server/src/persist/open.hpp"

#include <system_error>

#include "server/src/net/private_files.hpp"
#include "server/src/persist/legacy.hpp"

namespace corvane::server::persist {

Result<OpenedState, IoError> open_state(const std::filesystem::path& data_dir) {
    // An empty path names the working directory, which exists; the file system would refuse
    // to create it.
    if (!data_dir.empty()) {
        if (auto ec = net::create_private_directories(data_dir)) return Err{IoError::from_system(ec)};
    }
    // Before state.db is opened, which would create it: an instance that still has only the
    // older state file moves it into the database first.
    if (auto legacy = run_legacy_step(data_dir / kStateDbName, data_dir / kLegacyStateName); !legacy)
        return Err{std::move(legacy).error()};

    auto store = Store::open(data_dir / kStateDbName, /*wal=*/true);
    if (!store) return Err{std::move(store).error()};
    auto sections = read_sections(store.value());
    if (!sections) return Err{std::move(sections).error()};
    if (!sections->contains("community")) return OpenedState{std::move(store).value(), std::nullopt};
    return OpenedState{std::move(store).value(), std::move(sections).value()};
}

}  // namespace corvane::server::persist
