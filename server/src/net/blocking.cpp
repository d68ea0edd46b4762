#include "server/src/net/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace corvane::server::net {
namespace {

namespace asio = boost::asio;

struct Registry;

// A caller waiting for its job.
struct Ticket {
    std::shared_ptr<Registry> registry;
    std::shared_ptr<detail::BlockingJob> job;
    // Tracked, so that a context run until it runs out of work (a test's io_context) waits for
    // the resumption. Cleared by whoever takes the ticket out of `parked`, while the context is
    // still there: a lane thread may hold the ticket after the context is gone.
    asio::any_io_executor caller;
    Lane lane = Lane::files;
};

// The callers of one execution context that have not been resumed yet. Its mutex is what makes
// each resumption happen once, and never after the context has begun to go away.
struct Registry {
    std::mutex mutex;
    bool closed = false;
    std::unordered_map<const Ticket*, std::shared_ptr<Ticket>> parked;
};

// Under the registry's mutex, for a ticket just taken out of `parked`.
void resume_locked(Ticket& ticket, bool ran) {
    ticket.job->post_resume(ticket.caller, ran);
    ticket.caller = {};
}

bool waited_for(const Ticket& ticket) {
    std::scoped_lock lock{ticket.registry->mutex};
    return ticket.registry->parked.contains(&ticket);
}

void finish(Ticket& ticket) {
    auto& registry = *ticket.registry;
    std::scoped_lock lock{registry.mutex};
    auto found = registry.parked.find(&ticket);
    if (found == registry.parked.end()) return;  // given up on while it ran: the result goes nowhere
    registry.parked.erase(found);                // the lane's own reference keeps the ticket
    resume_locked(ticket, true);
}

// A queue and the threads that take from it.
class LaneQueue {
public:
    explicit LaneQueue(unsigned threads) : threads_(threads) {
        for (unsigned i = 0; i < threads; ++i) std::thread{[this] { work(); }}.detach();
    }
    LaneQueue(const LaneQueue&) = delete;
    LaneQueue& operator=(const LaneQueue&) = delete;

    unsigned threads() const { return threads_; }

    void push(std::shared_ptr<Ticket> ticket) {
        {
            std::scoped_lock lock{mutex_};
            queue_.push_back(std::move(ticket));
        }
        wake_.notify_one();
    }

    // Takes these tickets out of the queue where they have not started; the caller lets go of
    // them outside the lock, since the work's captures go with them.
    void take(const std::unordered_set<const Ticket*>& tickets, std::vector<std::shared_ptr<Ticket>>& taken) {
        std::scoped_lock lock{mutex_};
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (tickets.contains(it->get())) {
                taken.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }

    void wait_idle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock{mutex_};
        idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
    }

private:
    void work() {
        for (;;) {
            std::shared_ptr<Ticket> ticket;
            {
                std::unique_lock lock{mutex_};
                wake_.wait(lock, [&] { return !queue_.empty(); });
                ticket = std::move(queue_.front());
                queue_.pop_front();
                ++running_;
            }
            if (waited_for(*ticket)) {
                ticket->job->run();
                finish(*ticket);
            }
            if (detail::before_lane_lets_go) detail::before_lane_lets_go();
            ticket.reset();  // the work's captures go before the lane counts as idle
            std::scoped_lock lock{mutex_};
            --running_;
            if (queue_.empty() && running_ == 0) idle_.notify_all();
        }
    }

    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Ticket>> queue_;
    unsigned running_ = 0;
};

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Lanes {
    LaneQueue password{std::max(1u, cores() / 2)};
    // At least four, so that a few slow conversions do not queue file reads behind them.
    LaneQueue files{std::max(4u, cores())};
    LaneQueue save{1};

    LaneQueue& of(Lane lane) {
        switch (lane) {
            case Lane::password: return password;
            case Lane::files: return files;
            case Lane::save: return save;
        }
        return files;
    }
    void take(const std::vector<std::shared_ptr<Ticket>>& tickets, std::vector<std::shared_ptr<Ticket>>& taken) {
        if (tickets.empty()) return;
        std::unordered_set<const Ticket*> wanted;
        for (const auto& ticket : tickets) wanted.insert(ticket.get());
        for (auto* lane : {&password, &files, &save}) lane->take(wanted, taken);
    }
};

Lanes& all_lanes() {
    // Made on first use and never destroyed, its threads never joined: a job still running when
    // the process exits must not hold the exit up, and its caller is gone by then.
    static Lanes* const all = new Lanes;
    return *all;
}

// Per execution context: its waiting callers, and the moment the context goes away.
class Waiters final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit Waiters(asio::execution_context& context) : asio::execution_context::service(context) {}
    const std::shared_ptr<Registry>& registry() const { return registry_; }

private:
    // The context is being torn down, its loop no longer runs: no caller can be resumed, so each
    // one's handler goes with the context, as its other pending operations do. Work not started
    // is dropped; work running finishes unheard.
    void shutdown() override {
        std::vector<std::shared_ptr<Ticket>> forgotten;
        {
            std::scoped_lock lock{registry_->mutex};
            registry_->closed = true;
            for (auto& entry : registry_->parked) forgotten.push_back(std::move(entry.second));
            registry_->parked.clear();
        }
        std::vector<std::shared_ptr<Ticket>> dropped;
        all_lanes().take(forgotten, dropped);
        for (auto& ticket : forgotten) {
            ticket->job->forget();
            ticket->caller = {};
        }
    }

    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

asio::execution_context::id Waiters::id;

}  // namespace

unsigned lane_threads(Lane lane) { return all_lanes().of(lane).threads(); }

void wait_until_blocking_idle(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto& all = all_lanes();
    for (auto* lane : {&all.password, &all.files, &all.save}) lane->wait_idle(deadline);
}

void abandon_blocking(asio::execution_context& context, std::initializer_list<Lane> lanes_given_up) {
    if (!asio::has_service<Waiters>(context)) return;
    auto& registry = *asio::use_service<Waiters>(context).registry();
    std::vector<std::shared_ptr<Ticket>> abandoned;
    {
        std::scoped_lock lock{registry.mutex};
        if (registry.closed) return;
        for (auto it = registry.parked.begin(); it != registry.parked.end();) {
            const Lane lane = it->second->lane;
            if (std::find(lanes_given_up.begin(), lanes_given_up.end(), lane) == lanes_given_up.end()) {
                ++it;
                continue;
            }
            resume_locked(*it->second, false);
            abandoned.push_back(std::move(it->second));
            it = registry.parked.erase(it);
        }
    }
    std::vector<std::shared_ptr<Ticket>> dropped;
    all_lanes().take(abandoned, dropped);
}

namespace detail {

std::function<void()> before_lane_lets_go;

void submit(Lane lane, std::shared_ptr<BlockingJob> job) {
    const asio::any_io_executor caller = job->caller();
    auto& context = asio::query(caller, asio::execution::context);
    auto ticket = std::make_shared<Ticket>();
    ticket->registry = asio::use_service<Waiters>(context).registry();
    ticket->job = std::move(job);
    ticket->lane = lane;
    {
        std::scoped_lock lock{ticket->registry->mutex};
        if (ticket->registry->closed) {
            // Cannot happen while the caller runs on the context; should it, the resumption
            // goes with the context's other queued work.
            ticket->job->post_resume(caller, false);
            return;
        }
        ticket->caller = asio::prefer(caller, asio::execution::outstanding_work.tracked);
        ticket->registry->parked.emplace(ticket.get(), ticket);
    }
    all_lanes().of(lane).push(std::move(ticket));
}

}  // namespace detail

}  // namespace corvane::server::net
