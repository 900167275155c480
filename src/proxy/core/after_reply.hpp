// What one request keeps until its reply is written: values its handling no longer
// needs, freed once the client has the reply, and work that can wait until then.
// The forwarder and the relay hand things over; the server lets go when the reply is
// written (a streamed reply: its head). Never runs the work on a reply's path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::core {

/// A request extension (see after_reply_of). Whatever happens to the request, the work
/// runs and the values go when the last holder lets go at the latest.
class AfterReply {
 public:
  AfterReply() = default;
  AfterReply(const AfterReply&) = delete;
  AfterReply& operator=(const AfterReply&) = delete;
  ~AfterReply();

  /// Keeps `value` until the reply is written (drops it at once after that).
  void keep(std::shared_ptr<const void> value);
  /// Runs `work` once the reply is written (at once after that).
  void defer(std::function<void()> work);
  /// The reply is written: runs the work in the order it came, then drops the values.
  void release();

 private:
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::function<void()>> work_;
  std::vector<std::shared_ptr<const void>> kept_;
};

/// The request's AfterReply, added on first use.
std::shared_ptr<AfterReply> after_reply_of(Extensions& extensions);

}  // namespace larkspan::proxy::core
