// Managed shared states: one value per type, registered at start-up (AppState,
// DeepLinkState, ...) and handed to the commands that declare them. Safe to
// read from any thread; registering a type twice keeps the first value.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace larkspan::commands {

class ManagedStates {
 public:
  /// Registers `value` under T; returns false (keeping the old value) when a
  /// value of that type is already registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  /// The registered value of type T, or nullptr.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace larkspan::commands
