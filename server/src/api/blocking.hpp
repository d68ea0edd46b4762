#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/src/result.hpp"
#include "server/src/base/error.hpp"
#include "server/src/net/blocking.hpp"

namespace corvane::server::api {

// net::run_blocking for handlers: work that throws instead of returning, or that a stop gave up
// on, answers 500 "internal" "interner Fehler".
// Build the closure as a named local and move it in (see net::run_blocking).
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<core::Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, ApiError>>
run_blocking(net::Lane lane, F work) {
    auto outcome = co_await net::run_blocking(lane, std::move(work));
    if (!outcome) co_return core::Err{ApiError::internal()};
    co_return std::move(*outcome);
}

}  // namespace corvane::server::api
