#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "server/src/app/logging.hpp"

namespace corvane::server::testing {

// Collects log lines as "<level> <target>: <message>" while it lives; logging is off afterwards.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "corvane_server=debug") {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_pattern("%l %v");
        install_logger(LogFilter::parse(filter).value(), logger);
    }
    ~LogCapture() { install_logger(LogFilter::parse("off").value(), nullptr); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

}  // namespace corvane::server::testing
