#include <cstdlib>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "server/src/api/request_frame.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server {
namespace {

// An owner may hold the server past the runtime it was bound on (a harness declaring them in that
// order): the server keeps the loops its listener and connections live on, so letting it go last
// is safe. Run in a child process, so that a fault there fails this test alone.
TEST(HttpServer, MayOutliveItsRuntime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AppState::Init init;
            init.community = core::Community::empty("Test");
            auto state = AppState::create(std::move(init));
            std::shared_ptr<net::HttpServer> server;
            {
                net::Runtime runtime{2};
                auto bound = net::HttpServer::bind(runtime, {boost::asio::ip::make_address("127.0.0.1"), 0},
                                                   api::request_frame(state, api::Router{}));
                if (!bound) std::exit(2);
                server = std::move(bound.value());
                server->start();
                runtime.start();
                // One kept-alive connection that has served, so the loops hold its task.
                testing::TestClient client{server->local_endpoint().port()};
                client.write(testing::request_text("GET", "/nowhere", {}, ""));
                auto reply = client.read();
                if (!reply || reply->status != 404) std::exit(3);
            }
            server.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::server
