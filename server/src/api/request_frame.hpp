#pragma once

#include <memory>

#include "server/src/api/mod.hpp"
#include "server/src/net/http_server.hpp"

namespace corvane::server {
class AppState;
}

// The request frame around every routed handler: routing, sign-in, path id, the body with its
// limits and the 100-continue, the error answers and the request log line.
namespace corvane::server::api {

// What the HTTP server hands each request to; a GET taken over by an upgrade may carry at most
// kMaxJsonBodyBytes.
net::HttpHandler request_frame(std::shared_ptr<AppState> state, Router router);

}  // namespace corvane::server::api
