// Captures the log lines written while it lives (debug level and up), for tests
// that check a logged text, also while other threads still log. Restores the
// previous default logger on exit.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspan::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    // spdlog hands logging threads a raw pointer to the default logger: a thread that took
    // this one a moment ago may still write through it, so it and its sink stay alive.
    static std::mutex mutex;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    {
      std::lock_guard lock(mutex);
      retired.push_back(logger_);
    }
    spdlog::set_default_logger(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every message so far, one per line.
  std::string text() const { return sink_->text(); }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }
  /// The messages logged at error level or above, one per line.
  std::string errors() const { return sink_->errors(); }
  /// Waits until a message at error level or above holds `part`, for `limit` at most.
  bool wait_for_error(std::string_view part, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (errors().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(this->mutex_);
      return lines_;
    }
    std::string errors() {
      std::lock_guard lock(this->mutex_);
      return errors_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.append(msg.payload.data(), msg.payload.size());
      lines_.push_back('\n');
      if (msg.level >= spdlog::level::err) {
        errors_.append(msg.payload.data(), msg.payload.size());
        errors_.push_back('\n');
      }
    }
    void flush_() override {}

   private:
    std::string lines_;
    std::string errors_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace larkspan::testing
