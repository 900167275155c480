// The proxy's image jobs: each runs as a task of its own that a client
// disconnect never cancels, and identical requests (same fingerprint) share one
// job through the process-wide registry `in_flight_jobs` (at most 8 entries; a
// job that answered 2xx stays to be replayed, any other outcome leaves). Every
// job owns an `ImageJobGuard` that cleans its entry and answers the waiters when
// the job ends without a result. Locks are held for look-ups only, never across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_gen/generate.hpp"

namespace larkspan::image_gen {

using JobOutcome = ImageResult<ImageReply>;
using JobWork = std::function<boost::asio::awaitable<JobOutcome>()>;

/// SipHash-1-3 (keys zero) over each text followed by 0xFF, then the length of
/// `bytes` as a 64-bit little-endian number and the bytes.
std::uint64_t request_key(std::initializer_list<std::string_view> texts, std::string_view bytes);

/// The shared result of one job: set once, watched by any number of waiters.
class JobSlot {
 public:
  void publish(JobOutcome outcome);
  /// Waits until the value is set and gives a copy.
  boost::asio::awaitable<JobOutcome> wait();

 private:
  struct Waiter;
  std::mutex mutex_;
  std::optional<JobOutcome> value_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

/// Cleans up after a job that ends without delivering its result.
class ImageJobGuard {
 public:
  ImageJobGuard(bool registered, std::uint64_t job_id, std::uint64_t fingerprint,
                std::shared_ptr<JobSlot> sender);
  ~ImageJobGuard();
  ImageJobGuard(const ImageJobGuard&) = delete;
  ImageJobGuard& operator=(const ImageJobGuard&) = delete;

  bool registered() const { return registered_; }
  std::uint64_t job_id() const { return job_id_; }
  std::uint64_t fingerprint() const { return fingerprint_; }
  /// Takes the result sender out (the job sends its own result on it).
  std::shared_ptr<JobSlot> take_sender() { return std::move(sender_); }
  void disarm() { disarmed_ = true; }

 private:
  bool registered_;
  std::uint64_t job_id_;
  std::uint64_t fingerprint_;
  std::shared_ptr<JobSlot> sender_;
  bool disarmed_ = false;
};

/// Joins the registered job of `key` (running or finished with 2xx), or starts
/// `work` as a new job, and waits for its outcome. `label` names the request in logs.
boost::asio::awaitable<JobOutcome> run_deduplicated(std::uint64_t key, std::string label, JobWork work);

/// True while the registry holds an entry under the key (tests and diagnostics).
bool job_registered(std::uint64_t key);
/// Empties the registry (tests).
void clear_jobs_for_tests();

}  // namespace larkspan::image_gen
