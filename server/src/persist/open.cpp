#include "server/src/persist/open.hpp"

#include <system_error>

namespace corvane::server::persist {

Result<OpenedState, IoError> open_state(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return Err{IoError::from_system(ec)};

    auto store = Store::open(data_dir / kStateDbName, /*wal=*/true);
    if (!store) return Err{std::move(store).error()};
    auto sections = read_sections(store.value());
    if (!sections) return Err{std::move(sections).error()};
    if (!sections->contains("community")) return OpenedState{std::move(store).value(), std::nullopt};
    return OpenedState{std::move(store).value(), std::move(sections).value()};
}

}  // namespace corvane::server::persist
