#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/ids.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/files/release.hpp"

namespace corvane::server::api {

// Releases files a handler stopped using, on the blocking pool (deleting their blobs is file
// I/O), and waits for it. Call it with no lock held. A failure there is the release's own
// business: the caller's change is committed and its answer stands.
inline boost::asio::awaitable<void> release_unused(std::shared_ptr<AppState> state, core::UserId actor,
                                                   std::vector<core::FileId> ids) {
    if (ids.empty()) co_return;
    // A named closure: see the note on run_blocking closures in blocking.hpp.
    auto work = [state, actor, ids = std::move(ids)] { corvane::server::files::release_files(*state, actor, ids); };
    auto released = co_await run_blocking(net::Lane::files, std::move(work));
    (void)released;
}

}  // namespace corvane::server::api
