#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"

namespace corvane::sfu {
class RemovalReceiver;
}

namespace corvane::server {

class AppState;
struct Config;

// Builds the runtime and runs the server on it until it has shut down after Ctrl-C
// (SIGINT), SIGTERM or SIGHUP, or until a start-up step failed. The error is the text the
// process prints after "Fehler: ".
core::Result<void, std::string> run_server(std::optional<std::filesystem::path> config_path);

// The whole HTTP surface: /health, the invitation page, /gateway (its GET is taken over by the
// gateway's upgrade before routing), the API under /api/v1. Paths no route claims answer 404.
api::Router app_router();

// Saves the state once a second on the save lane, the first time at once; never ends.
boost::asio::awaitable<void> save_task(std::shared_ptr<AppState> state);

// Binds the voice socket, links the forwarding unit into the state and starts its loop
// and the listener that turns its idle removals into voice leaves. Returns the bound
// address as text ("127.0.0.1:8641"), or the system's error text.
core::Result<std::string, std::string> start_voice(const std::shared_ptr<AppState>& state, const Config& config,
                                                   const boost::asio::any_io_executor& executor);

// Turns the forwarding unit's removals of silent participants into voice leaves, one notice
// at a time, until the unit's loop has ended and every notice is handled.
boost::asio::awaitable<void> sfu_removal_listener(std::shared_ptr<AppState> state, sfu::RemovalReceiver removals);

}  // namespace corvane::server
