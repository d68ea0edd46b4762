#include "server/src/lib.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/src/config.hpp"
#include "server/src/log.hpp"
#include "server/src/logging.hpp"

namespace corvane::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using core::Err;
using core::Result;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kTarget = "corvane_server";

// The multi-threaded runtime: I/O workers, and a pool for work that blocks (the save,
// password hashing) so that it never stalls a worker.
struct Runtime {
    explicit Runtime(unsigned threads) : io(static_cast<int>(threads)) {}
    net::io_context io;
    net::thread_pool blocking;
};

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

net::ip::address to_asio(const IpAddr& ip) {
    if (ip.family == IpAddr::Family::v4) {
        return net::ip::address_v4{net::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}};
    }
    net::ip::address_v6::bytes_type bytes{};
    std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
    return net::ip::address_v6{bytes, ip.scope_id};
}

std::string endpoint_text(const net::ip::address& address, unsigned short port) {
    if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
    return fmt::format("[{}]:{}", address.to_string(), port);
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(Request&&, const tcp::endpoint& peer)>;

// Answers what no route claims the way a plain HTTP server would.
Response not_found(const Request& request) {
    Response response{http::status::not_found, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// Accepts connections and serves each on its own strand until told to stop; then it
// takes no new connection, lets each open one finish the request it is serving, and
// returns once every connection task has ended.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    HttpServer(tcp::acceptor acceptor, Handler handler)
        : acceptor_(std::move(acceptor)), handler_(std::move(handler)) {}

    net::awaitable<void> serve_until(net::signal_set& signals) {
        auto self = shared_from_this();
        ++tasks_;  // the accept loop counts as one task until it has ended
        net::co_spawn(acceptor_.get_executor(), accept_loop(self), net::detached);

        auto [signal_ec, signal_number] = co_await signals.async_wait(kAsTuple);
        (void)signal_number;
        (void)signal_ec;  // a failed wait stops the server as a signal would
        log::info(kTarget, "Server wird beendet");

        co_await net::dispatch(acceptor_.get_executor(), net::use_awaitable);
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        stop_connections();

        // Connection tasks end on their own strands; a short poll keeps this free of
        // lost wake-ups and costs nothing measurable at shutdown.
        net::steady_timer timer{co_await net::this_coro::executor};
        while (tasks_.load() > 0) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(kAsTuple);
        }
    }

private:
    struct Connection {
        beast::tcp_stream stream;
        bool reading = false;  // waiting for the next request: safe to cut off at shutdown
    };

    static net::awaitable<void> accept_loop(std::shared_ptr<HttpServer> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(
                net::make_strand(self->acceptor_.get_executor()), kAsTuple);
            if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) break;
            if (ec) {
                // Out of descriptors and similar: wait a moment instead of spinning.
                net::steady_timer pause{self->acceptor_.get_executor(), std::chrono::milliseconds(50)};
                co_await pause.async_wait(kAsTuple);
                continue;
            }
            auto executor = socket.get_executor();
            ++self->tasks_;
            net::co_spawn(executor, serve_connection(self, std::move(socket)), net::detached);
        }
        --self->tasks_;
    }

    static net::awaitable<void> serve_connection(std::shared_ptr<HttpServer> self, tcp::socket socket) {
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        auto connection = std::make_shared<Connection>(Connection{beast::tcp_stream{std::move(socket)}});
        auto id = self->add(connection);
        beast::flat_buffer buffer;
        while (!self->stopping_.load()) {
            Request request;
            connection->reading = true;
            connection->stream.expires_after(std::chrono::seconds(60));  // a silent peer must not pin a task
            auto [read_ec, read_n] = co_await http::async_read(connection->stream, buffer, request, kAsTuple);
            (void)read_n;
            connection->reading = false;
            if (read_ec) break;
            connection->stream.expires_never();
            bool keep_alive = request.keep_alive();
            auto response = self->handler_(std::move(request), peer);
            if (self->stopping_.load()) response.keep_alive(false);  // tell the client this was the last one
            connection->stream.expires_after(std::chrono::seconds(60));
            auto [write_ec, write_n] = co_await http::async_write(connection->stream, response, kAsTuple);
            (void)write_n;
            if (write_ec || !keep_alive || !response.keep_alive()) break;
        }
        boost::system::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connection->stream.close();
        self->remove(id);
        --self->tasks_;
    }

    std::uint64_t add(const std::shared_ptr<Connection>& connection) {
        std::scoped_lock lock{mutex_};
        auto id = next_id_++;
        connections_.emplace(id, connection);
        return id;
    }

    void remove(std::uint64_t id) {
        std::scoped_lock lock{mutex_};
        connections_.erase(id);
    }

    void stop_connections() {
        stopping_.store(true);
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::scoped_lock lock{mutex_};
            for (auto& [id, connection] : connections_) open.push_back(connection);
        }
        // Each stream belongs to its strand, so the cut happens there; a connection busy
        // with a request sees the flag after answering it and closes by itself.
        for (auto& connection : open) {
            net::post(connection->stream.get_executor(), [connection] {
                if (connection->reading) connection->stream.cancel();
            });
        }
    }

    tcp::acceptor acceptor_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> tasks_{0};
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
};

Result<tcp::acceptor, std::string> bind_listener(net::io_context& io, const SocketAddr& addr) {
    tcp::endpoint endpoint{to_asio(addr.ip), addr.port};
    tcp::acceptor acceptor{net::make_strand(io)};
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Err{error_text(ec)};
    // Lets a restart bind while connections of the previous run linger in TIME_WAIT; on
    // Linux it never lets a second listener take the same port.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Err{error_text(ec)};
    acceptor.listen(128, ec);
    if (ec) return Err{error_text(ec)};
    return acceptor;
}

net::awaitable<Result<void, std::string>> run(Runtime& runtime, std::optional<std::filesystem::path> config_path) {
    (void)runtime.blocking;
    if (!config_path) {
        if (const char* from_env = std::getenv("CORVANE_CONFIG")) config_path = std::filesystem::path{from_env};
    }
    auto loaded = Config::load(config_path);
    if (!loaded) co_return Err{loaded.error().to_string()};
    auto config = std::move(loaded.value());

    auto logging = init_logging(config);
    if (!logging) co_return Err{logging.error()};
    log::debug(kTarget, "Log-Filter: {}", config.log_filter());
    if (config.registration) {
        log::warn(kTarget, "`registration` ist veraltet, bitte `join_policy` verwenden (ADR 0010)");
    }
    if (config.telemetry.enabled) {
        log::warn(kTarget,
                  "telemetry.enabled ist gesetzt, aber dieser Build enthält keine Telemetrie (Feature `telemetry`)");
    }

    // Taken before anything else so that Ctrl-C during start-up still ends in an orderly
    // shutdown; a server that could not be stopped cleanly must not start.
    net::signal_set signals{runtime.io};
    boost::system::error_code signal_ec;
    signals.add(SIGINT, signal_ec);
    if (!signal_ec) signals.add(SIGTERM, signal_ec);
    if (signal_ec) co_return Err{fmt::format("Signale nicht einrichtbar: {}", error_text(signal_ec))};

    auto listener = bind_listener(runtime.io, config.bind);
    if (!listener) co_return Err{listener.error()};

    if (log::enabled(kTarget, log::Level::info)) {
        boost::system::error_code ec;
        auto local = listener->local_endpoint(ec);
        if (ec) co_return Err{error_text(ec)};
        log::info(kTarget, "Corvane-Server lauscht auf {}", endpoint_text(local.address(), local.port()));
    }

    auto server = std::make_shared<HttpServer>(std::move(listener.value()),
                                               [](Request&& request, const tcp::endpoint&) { return not_found(request); });
    co_await server->serve_until(signals);
    co_return Result<void, std::string>{};
}

}  // namespace

Result<void, std::string> run_server(std::optional<std::filesystem::path> config_path) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    Runtime runtime{threads};
    std::promise<Result<void, std::string>> finished;
    auto outcome = finished.get_future();
    net::co_spawn(runtime.io, run(runtime, std::move(config_path)),
                  [&](std::exception_ptr failure, Result<void, std::string> result) {
                      if (failure) {
                          try {
                              std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                              result = Err{std::string{e.what()}};
                          } catch (...) {
                              result = Err{std::string{"unbekannter Fehler"}};
                          }
                      }
                      finished.set_value(std::move(result));
                      // Tasks still running (connections, the save task) end with the runtime.
                      runtime.io.stop();
                  });
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { runtime.io.run(); });
    for (auto& worker : workers) worker.join();
    runtime.blocking.stop();
    runtime.blocking.join();
    return outcome.get();
}

}  // namespace corvane::server
