#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvane::server {
class AppState;
}

namespace corvane::server::files {

// Who removes a blob that work on the files lane stored for a request, when the request may be
// gone before the result reaches it. No record names such a blob yet, so nothing else would ever
// delete it. The request normally takes the result and with it the duty: it commits a record that
// names the blob, or collects the blob itself. When its coroutine resumes without the result while
// the work still runs (a stop gave up on it), or is destroyed before the result reaches it (the
// runtime going down), whichever of the store and the giving up comes last collects the blob; it
// stays when a record names the same content.
// Shared by the lane work and the request's frame, each through its own shared_ptr.
class BlobHandover {
public:
    explicit BlobHandover(std::shared_ptr<AppState> state);

    // On the lane, once the blob is stored under `digest`, before the work returns.
    void stored(std::string digest);
    // On the request, once the work's result has reached it: the digest stored() announced, if it
    // did. That blob is the request's from now on, even when the work failed after naming it (its
    // directory sync failed): the request commits a record that names it, or collects it.
    std::optional<std::string> take();
    // On the request, when it ends without having taken the result; after take() it does nothing.
    void give_up();

private:
    enum : int { waiting, announced, gone, taken };
    std::shared_ptr<AppState> state_;
    std::atomic<int> step_{waiting};
    std::string digest_;  // written by stored() before it announces, read by whoever comes last or by take()
};

// Held on the request's coroutine frame: gives up on the hand-over when the frame ends, however it
// ends; once the request has taken the result this does nothing.
class HandoverGuard {
public:
    explicit HandoverGuard(std::shared_ptr<BlobHandover> handover) : handover_(std::move(handover)) {}
    ~HandoverGuard() { handover_->give_up(); }
    HandoverGuard(const HandoverGuard&) = delete;
    HandoverGuard& operator=(const HandoverGuard&) = delete;

private:
    std::shared_ptr<BlobHandover> handover_;
};

}  // namespace corvane::server::files
