/*
 * Holds values and work under a mutex until release, which runs the work and then frees the
 * values. Later arrivals are handled at once.
 */
#include "proxy/core/after_reply.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace larkspan::proxy::core {

namespace {

void run_all(std::vector<std::function<void()>>& work) {
  for (auto& item : work) {
    try {
      item();
    } catch (const std::exception& e) {
      // Logged and swallowed, so that one failing item does not stop those after it.
      spdlog::warn("[ProxyServer] work after a reply failed: {}", e.what());
    }
  }
}

}  // namespace

// A second release finds both lists empty and does nothing.
AfterReply::~AfterReply() { release(); }

void AfterReply::keep(std::shared_ptr<const void> value) {
  std::lock_guard lock(mutex_);
  if (!released_) kept_.push_back(std::move(value));
}

void AfterReply::defer(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!released_) {
      work_.push_back(std::move(work));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(work));
  run_all(now);
}

void AfterReply::release() {
  // The lists are swapped out so that the work runs unlocked; an item may then call keep or defer
  // without deadlock.
  std::vector<std::function<void()>> work;
  std::vector<std::shared_ptr<const void>> kept;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    work.swap(work_);
    kept.swap(kept_);
  }
  run_all(work);
}

std::shared_ptr<AfterReply> after_reply_of(Extensions& extensions) {
  if (auto existing = extensions.get_shared<AfterReply>()) return existing;
  auto made = std::make_shared<AfterReply>();
  extensions.insert_shared(made);
  return made;
}

}  // namespace larkspan::proxy::core
