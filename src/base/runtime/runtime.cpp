#include "base/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/memory_release.hpp"
#include "base/runtime/network_threads.hpp"

namespace larkspan::runtime {
namespace {

thread_local int t_network_index = -1;

/// An io_context whose handlers and pending operations can be let go before it is destroyed.
class Context : public boost::asio::io_context {
 public:
  using io_context::io_context;
  using io_context::shutdown;
};

/// One network thread: an io_context that only this thread runs (concurrency hint 1,
/// so a post from the thread itself goes to its private queue).
struct NetworkThread {
  Context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

/// Makes the context's reactor: the timers' service opens it when it is made.
template <typename Context>
void open_reactor(Context& context) {
  const boost::asio::steady_timer first_timer(context.get_executor());
}

/// The cores this process may run on: its affinity mask when it has one (a program confined to
/// three cores by `taskset` or a container runs three network threads, not one per core of the
/// machine), else what the machine has.
unsigned core_count() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) cores = static_cast<unsigned>(count);
  }
  return std::max(2u, cores);
}

struct Runtime {
  // Destroyed last: handlers still queued on the shared io_context may own objects
  // (an outbound client's timers) that live on a network thread's io_context.
  std::vector<std::unique_ptr<NetworkThread>> network;
  Context io{static_cast<int>(core_count())};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool{static_cast<std::size_t>(blocking_pool_threads())};
  // Two threads, so that what the parses of large files free stays in two malloc arenas, and a
  // command sent while another holds Codex's file waits for it on the file's lock, not unseen
  // in a queue.
  boost::asio::thread_pool file_edits{2};
  // Destroyed before the pool whose strand service it belongs to.
  BlockingStrand serial{boost::asio::make_strand(pool.get_executor())};
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_network{0};

  Runtime() {
    memory_release::keep_freed_memory_for_reuse();
    const unsigned n = core_count();
    for (unsigned i = 0; i < n; ++i) network.push_back(std::make_unique<NetworkThread>());
    // Each context's reactor (its epoll, event and timer descriptors) is made now, while
    // descriptors are plentiful: made lazily by the first socket or timer, it would throw from
    // deep inside an accept once the descriptors have run out.
    open_reactor(io);
    open_reactor(pool);
    open_reactor(file_edits);
    for (auto& thread : network) open_reactor(thread->io);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    for (unsigned i = 0; i < n; ++i) {
      network[i]->thread = std::thread([this, i] {
        t_network_index = static_cast<int>(i);
        network[i]->io.run();
      });
    }
  }
  ~Runtime() {
    stop();
    // What a handler of one context holds may live on another: a request's task on a network
    // thread holds a client whose engine is on the shared context, a command's task there a
    // reply read on a network thread. So every context lets go of its handlers while all of
    // them still stand, twice over (what one context's handlers hand to another on the way
    // out goes with the second round), and only then is any of them destroyed.
    for (int round = 0; round < 2; ++round) {
      for (auto& thread : network) thread->io.shutdown();
      io.shutdown();
    }
  }
  bool owns(const boost::asio::execution_context& context) const {
    if (&context == &io || &context == &pool || &context == &file_edits) return true;
    return std::ranges::any_of(network, [&](const auto& thread) { return &context == &thread->io; });
  }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& n : network) {
      n->guard.reset();
      n->io.stop();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    for (auto& n : network) {
      if (n->thread.joinable()) n->thread.join();
    }
    file_edits.join();
    pool.join();
  }
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;
std::vector<std::function<void()>> g_stop_hooks;  // of g_runtime, under g_mutex
bool g_stopping = false;                          // shutdown() is stopping g_runtime
// The same, read without the lock (by what the runtime's destruction ends, while shutdown() holds it).
std::atomic<bool> g_stopping_seen{false};
// The exit signal of g_runtime's generation (made on first use); dropped once the runtime is
// gone, so the next runtime starts with one that is not tripped. A lock of its own: what the
// runtime's destruction ends may ask for it while shutdown() holds g_mutex.
std::mutex g_exit_mutex;
std::shared_ptr<ExitSignal> g_exit_signal;  // under g_exit_mutex

std::shared_ptr<ExitSignal> current_exit_signal() {
  std::lock_guard lock(g_exit_mutex);
  if (!g_exit_signal) g_exit_signal = std::make_shared<ExitSignal>();
  return g_exit_signal;
}

/// Trips the signal of the runtime that is gone, for whatever still holds it, and lets it go.
void end_exit_signal() {
  std::lock_guard lock(g_exit_mutex);
  if (g_exit_signal) g_exit_signal->trip();
  g_exit_signal.reset();
}

Runtime& instance() {
  std::lock_guard lock(g_mutex);
  if (!g_runtime) g_runtime = new Runtime();  // lives until shutdown()
  return *g_runtime;
}

}  // namespace

boost::asio::io_context& io() { return instance().io; }
boost::asio::any_io_executor executor() { return instance().io.get_executor(); }
boost::asio::thread_pool& blocking_pool() { return instance().pool; }
boost::asio::thread_pool& file_edit_threads() { return instance().file_edits; }
unsigned blocking_pool_threads() { return std::max(4u, core_count() * 2); }
BlockingStrand& serial_blocking_strand() { return instance().serial; }

boost::asio::any_io_executor network_executor() {
  auto& runtime = instance();
  const auto i = runtime.next_network.fetch_add(1, std::memory_order_relaxed) % runtime.network.size();
  return runtime.network[i]->io.get_executor();
}

int network_thread_index() { return t_network_index; }

boost::asio::any_io_executor network_executor_at(std::size_t index) {
  return instance().network.at(index)->io.get_executor();
}

void shutdown() {
  Runtime* runtime = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_stopping) return;
    if (g_runtime == nullptr) {
      // No runtime to stop: its signal ends all the same.
      end_exit_signal();
      return;
    }
    g_stopping = true;
    g_stopping_seen.store(true, std::memory_order_release);
    runtime = g_runtime;
  }
  // Whatever still waits on the blocking pool (a child's answer, a time-out) ends now: the
  // joins below wait for it.
  current_exit_signal()->trip();
  // Stopped without the lock: a task that finishes meanwhile may still ask for the runtime
  // (it gets this one, stopping, not a new one).
  runtime->stop();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(g_mutex);
    hooks.swap(g_stop_hooks);
  }
  for (auto& hook : hooks) hook();
  std::lock_guard lock(g_mutex);
  g_runtime = nullptr;
  delete runtime;
  end_exit_signal();
  g_stopping = false;
  g_stopping_seen.store(false, std::memory_order_release);
}

bool stopping() { return g_stopping_seen.load(std::memory_order_acquire); }

std::shared_ptr<const ExitSignal> exit_signal() { return current_exit_signal(); }
void begin_exit() { current_exit_signal()->trip(); }
bool exit_begun() { return current_exit_signal()->tripped(); }

void at_stop(std::function<void()> hook) {
  std::lock_guard lock(g_mutex);
  g_stop_hooks.push_back(std::move(hook));
}

bool at_context_stop(const boost::asio::execution_context& context, std::function<void()> hook) {
  std::lock_guard lock(g_mutex);
  if (g_runtime == nullptr || g_stopping || !g_runtime->owns(context)) return false;
  g_stop_hooks.push_back(std::move(hook));
  return true;
}

}  // namespace larkspan::runtime
