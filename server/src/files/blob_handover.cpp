#include "server/src/files/blob_handover.hpp"

#include <utility>

#include "server/src/files/release.hpp"

namespace corvane::server::files {

BlobHandover::BlobHandover(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void BlobHandover::stored(std::string digest) {
    digest_ = std::move(digest);
    if (step_.exchange(announced) == gone) collect_blobs(*state_, {digest_});
}

std::optional<std::string> BlobHandover::take() {
    // An announcement seen here comes with the digest stored() wrote before it.
    if (step_.exchange(taken) == announced) return digest_;
    return std::nullopt;
}

void BlobHandover::give_up() {
    if (step_.exchange(gone) == announced) collect_blobs(*state_, {digest_});
}

}  // namespace corvane::server::files
