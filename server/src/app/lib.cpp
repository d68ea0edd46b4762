#include "server/src/app/lib.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/src/api/invite_page.hpp"
#include "server/src/api/request_frame.hpp"
#include "server/src/app/data_dir.hpp"
#include "server/src/app/logging.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"
#include "server/src/base/setup_token.hpp"
#include "server/src/files/release.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/net/blocking.hpp"
#include "server/src/net/fd_limit.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"
#include "sfu/src/removal_queue.hpp"
#include "sfu/src/router.hpp"
#include "sfu/src/udp.hpp"

// GCC 12 at -O1 and above mistakes the recycling allocator of Asio's coroutine frames for a
// mismatched new/delete pair once a coroutine inlines enough of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using core::Err;
using core::Result;

constexpr std::string_view kTarget = "corvane_server";
constexpr int kListenBacklog = 128;

asio::ip::address to_asio(const IpAddr& ip) {
    if (ip.family == IpAddr::Family::v4) {
        return asio::ip::address_v4{asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}};
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
    return asio::ip::address_v6{bytes, ip.scope_id};
}

std::string address_text(const asio::ip::address& address, unsigned short port) {
    if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
    return fmt::format("[{}]:{}", address.to_string(), port);
}

Result<tcp::acceptor, std::string> bind_listener(asio::io_context& io, const SocketAddr& addr) {
    tcp::endpoint endpoint{to_asio(addr.ip), addr.port};
    tcp::acceptor acceptor{io};  // the server closes it on this loop
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Err{ec.message()};
    // Lets a restart bind while connections of the previous run linger in TIME_WAIT; on
    // Linux it never lets a second listener take the same port.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Err{ec.message()};
    acceptor.listen(kListenBacklog, ec);
    if (ec) return Err{ec.message()};
    return acceptor;
}

bool hang_up_ignored_at_launch() {
    struct sigaction current{};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

constexpr auto kSavePeriod = std::chrono::seconds(1);
constexpr auto kRunningWorkPatience = std::chrono::milliseconds(500);

}  // namespace

// Carries changes to the database about once a second, on a lane of its own so that a slow
// disk never stalls a thread that serves requests and the save never queues behind password
// checks or file transfers. A failed save has put back what it took, so the next tick simply
// tries again. A late tick is not caught up: the next one is due a full period after it was taken.
asio::awaitable<void> save_task(std::shared_ptr<AppState> state) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    auto due = std::chrono::steady_clock::now();  // the first tick is due at once
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        due = std::max(due, std::chrono::steady_clock::now()) + kSavePeriod;

        // What the save threw comes back as text: run_blocking would keep it to itself.
        using Outcome = std::variant<core::Result<void, persist::IoError>, std::string>;
        auto job = [state]() -> Outcome {
            try {
                return files::save_state(*state);
            } catch (const std::exception& e) {
                return std::string{e.what()};
            } catch (...) {
                return std::string{"unbekannter Fehler"};
            }
        };
        auto outcome = co_await net::run_blocking(net::Lane::save, std::move(job));
        if (!outcome) {
            log::error(kTarget, "Speichern abgebrochen: {}", "unbekannter Fehler");
        } else if (auto* thrown = std::get_if<std::string>(&*outcome)) {
            log::error(kTarget, "Speichern abgebrochen: {}", *thrown);
        } else if (auto& saved = std::get<0>(*outcome); !saved) {
            log::error(kTarget, "Zustand nicht gespeichert: {}", saved.error().message);
        }
    }
}

// Participants the unit dropped for silence leave their voice room as on the client's own
// leave, so every client sees the voice state cleared; their gateway connection stays open.
asio::awaitable<void> sfu_removal_listener(std::shared_ptr<AppState> state, sfu::RemovalReceiver removals) {
    for (;;) {
        auto removed = co_await removals.async_receive(asio::use_awaitable);
        if (!removed) co_return;  // the loop has ended and every notice is handled
        std::optional<std::uint64_t> connection;
        {
            std::scoped_lock lock{state->voice_mutex};
            connection = voice::connection_of_participant(state->voice, removed->participant);
        }
        if (connection) voice::leave_voice(*state, *connection, removed->participant);
    }
}

namespace {

// Runs the forwarding loop until it fails. Its death must not leave clients with tickets
// that nothing serves: the link is withdrawn, so later voice joins are refused as when
// voice is off.
asio::awaitable<void> sfu_task(std::shared_ptr<AppState> state, udp::socket socket,
                               std::shared_ptr<sfu::SharedRouter> router, sfu::RemovalSender removals) {
    auto ended = co_await sfu::udp::run(std::move(socket), std::move(router), std::move(removals));
    if (ended) log::error(kTarget, "SFU beendet: {}", ended.message());
    std::scoped_lock lock{state->voice_mutex};
    state->voice.sfu.reset();
}

// Start-up, the save task and the signals live on the first loop, the forwarding unit on the last,
// connections on every loop in turn. Blocking work goes to the blocking lanes, which outlive the
// runtime.
asio::awaitable<Result<void, std::string>> run(net::Runtime& runtime, std::optional<std::filesystem::path> config_path) {
    // 1. Configuration: the command line's path, else CORVANE_CONFIG, else the defaults.
    if (!config_path) {
        if (const char* from_env = std::getenv("CORVANE_CONFIG")) config_path = std::filesystem::path{from_env};
    }
    auto loaded = Config::load(config_path);
    if (!loaded) co_return Err{loaded.error().to_string()};
    const Config config = std::move(loaded.value());

    // 2.-4. Logging exists before the first line is written.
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

    // Every gateway client holds a descriptor for as long as it stays connected.
    if (auto limit = net::raise_open_file_limit()) log::debug(kTarget, "Limit offener Dateien: {}", *limit);

    // Taken before anything is opened, so that Ctrl-C during start-up still ends in the
    // orderly shutdown once serving begins; a server that could not be stopped cleanly
    // must not start at all.
    asio::signal_set signals{runtime.shard(0)};
    boost::system::error_code signal_ec;
    signals.add(SIGINT, signal_ec);
    if (!signal_ec) signals.add(SIGTERM, signal_ec);
    // A hang-up is what a closing terminal or SSH session sends: left to its default it would end
    // the process with no final save. Started under nohup, the operator asked for it to be ignored.
    if (!signal_ec && !hang_up_ignored_at_launch()) signals.add(SIGHUP, signal_ec);
    if (signal_ec) co_return Err{fmt::format("Signale nicht einrichtbar: {}", signal_ec.message())};

    // 5. The port comes before the data directory: a second server on the same port must
    // fail before it opens or creates anything.
    auto listener = bind_listener(runtime.shard(0), config.bind);
    if (!listener) co_return Err{listener.error()};

    // Then the data directory is taken for this process before anything in it is read or
    // written, made private and cleared of an earlier run's temporary files.
    auto data_dir = take_data_dir(config);
    if (!data_dir) co_return Err{data_dir.error()};
    std::move(data_dir.value()).keep_until_exit();

    // 6.-7. The state, and its setup token for the operator.
    auto opened = open_app_state(config);
    if (!opened) co_return Err{opened.error()};
    auto state = std::move(opened.value());
    std::optional<std::string> token;
    {
        std::scoped_lock lock{state->data_mutex};
        token = state->data.setup_token;
    }
    // Only an instance without owner writes the token, so only then is its path looked at.
    if (token) {
        if (auto checked = check_setup_token_path(config); !checked) co_return Err{checked.error()};
    }
    auto announced = announce_setup_token(token, config);
    if (!announced) co_return Err{announced.error().message()};

    // 8. The save task runs on its own until the process ends.
    asio::co_spawn(runtime.shard(0), save_task(state), asio::detached);

    // 9. Voice, linked into the state before the first request is served.
    if (config.voice.enabled) {
        auto voice = start_voice(state, config, runtime.shard(runtime.size() - 1).get_executor());
        if (!voice) co_return Err{voice.error()};
        log::info(kTarget, "Voice-SFU lauscht auf {} (UDP)", *voice);
    }

    // 10. Reading the address only pays when the line is written.
    if (log::enabled(kTarget, log::Level::info)) {
        boost::system::error_code ec;
        auto local = listener->local_endpoint(ec);
        if (ec) co_return Err{ec.message()};
        log::info(kTarget, "Corvane-Server lauscht auf {}", address_text(local.address(), local.port()));
    }

    // 11. Serve until a stop signal; open requests get the shutdown grace to be answered before the state
    // is saved; a client that takes longer is cut off rather than keep the save from ever running.
    auto server = std::make_shared<net::HttpServer>(runtime, std::move(listener.value()),
                                                    api::request_frame(state, app_router()));
    gateway::install(*server, state);
    server->start();
    auto [wait_ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)wait_ec;
    (void)signal_number;
    log::info(kTarget, "Server wird beendet");
    co_await server->shutdown();

    // 12. The last save, after the last answer, right here rather than on a lane: nothing
    // else is left to serve, and a periodic save still running is waited for by the store lock.
    auto saved = files::save_state(*state);
    if (!saved) co_return Err{std::move(saved.error().message)};
    log::info(kTarget, "Zustand gespeichert");
    co_return Result<void, std::string>{};
}

}  // namespace

api::Router app_router() {
    api::Router router;
    router.add(api::Route{api::Verb::get, "/health", api::Auth::none, api::Path::none, api::Body::none,
                          api::kMaxJsonBodyBytes,
                          api::SyncHandler{[](AppState&, api::Frame&) -> api::Reply { return api::health(); }}});
    // The link people share; the request log names the pattern, so codes never reach it.
    router.add(api::Route{api::Verb::get, "/invite/{code}", api::Auth::none, api::Path::none, api::Body::none,
                          api::kMaxJsonBodyBytes, api::SyncHandler{api::invite_page::invite_page}});
    // GET /gateway is taken over by the upgrade before routing; this entry only makes other
    // methods on that path "method not allowed" rather than unknown.
    router.add(api::Route{api::Verb::get, std::string{gateway::kGatewayPath}, api::Auth::none, api::Path::none,
                          api::Body::none, api::kMaxJsonBodyBytes,
                          api::SyncHandler{[](AppState&, api::Frame&) -> api::Reply { return net::Answer::status_only(426); }}});
    router.nest("/api/v1", api::router());
    return router;
}

Result<std::string, std::string> start_voice(const std::shared_ptr<AppState>& state, const Config& config,
                                             const asio::any_io_executor& executor) {
    const auto& bind = config.voice.bind;
    // The loop, its timers and the socket share one strand.
    asio::any_io_executor strand = asio::make_strand(executor);
    auto socket = sfu::udp::bind_socket(strand, udp::endpoint{to_asio(bind.ip), bind.port});
    if (!socket) return Err{socket.error().message()};
    auto [sender, receiver] = sfu::make_removal_queue();
    auto router = std::make_shared<sfu::SharedRouter>();
    boost::system::error_code ec;
    auto local = socket->local_endpoint(ec);
    if (ec) return Err{ec.message()};
    const auto local_text = address_text(local.address(), local.port());
    state->set_sfu(SfuLink{config.voice.public_addr.value_or(local_text), router});
    asio::co_spawn(strand, sfu_task(state, std::move(socket.value()), router, std::move(sender)), asio::detached);
    asio::co_spawn(executor, sfu_removal_listener(state, std::move(receiver)), asio::detached);
    return local_text;
}

Result<void, std::string> run_server(std::optional<std::filesystem::path> config_path) {
    std::promise<Result<void, std::string>> finished;
    auto outcome = finished.get_future();
    {
        net::Runtime runtime{net::default_shard_count()};
        asio::co_spawn(runtime.shard(0), run(runtime, std::move(config_path)),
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
                           // Tasks still running (connections, the save task, voice) end with the runtime.
                           runtime.stop();
                       });
        runtime.start();
        runtime.join();
        // Going, the runtime drops the blocking work its tasks still wait for; work already running
        // finishes without resuming anything of it.
    }
    // Briefly, so that work still running lets go of the state before the process tears down
    // around it; never long, since the stop must not wait for a queue of password checks.
    net::wait_until_blocking_idle(kRunningWorkPatience);
    return outcome.get();
}

}  // namespace corvane::server
