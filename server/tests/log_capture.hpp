#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "server/src/app/logging.hpp"

namespace corvane::server::testing {

// Collects log lines as "<level> <target>: <message>" while it lives; logging is off afterwards.
// Loop threads write while a test reads: both go through the sink's own lock, so a reader never
// sees a line half-written or the text moving under it.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "corvane_server=debug") : sink_(std::make_shared<TextSink>()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_pattern("%l %v");
        install_logger(LogFilter::parse(filter).value(), logger);
    }
    ~LogCapture() { install_logger(LogFilter::parse("off").value(), nullptr); }
    std::string text() const { return sink_->text(); }

private:
    class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::scoped_lock lock{mutex_};
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            text_.append(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::string text_;
    };

    std::shared_ptr<TextSink> sink_;
};

}  // namespace corvane::server::testing
