// The outbound engines of one execution context, so that the transfers still in flight when
// the context stops are ended. A transfer in flight and its engine hold each other, and the
// transfer holds its caller's waiting handler: left alone, a stopped context's engines, their
// connections and every caller waiting on them would outlive the context, never freed.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <mutex>
#include <unordered_set>

namespace larkspan::http_client {

class Engine;

class EngineRegistry final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit EngineRegistry(boost::asio::execution_context& context);

  /// On a context of the shared runtime, the transfers end when the runtime stops (its threads
  /// joined, every context still whole); on any other, when the context shuts down.
  void add(Engine& engine);
  void remove(Engine& engine);

 private:
  void shutdown() override;
  /// Ends every transfer of the engines here; the context runs no thread meanwhile.
  void end_transfers();

  std::mutex mutex_;
  std::unordered_set<Engine*> engines_;
  bool stop_asked_ = false;
};

}  // namespace larkspan::http_client
