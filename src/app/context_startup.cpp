/*
 * Runs generate_context on a joined pthread and hands the result back through a ContextJob on the
 * caller's stack.
 */
#include "app/context_startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/crash_handler.hpp"

namespace larkspan::app {
namespace {

struct ContextJob {
  const context::ContextSource* source = nullptr;
  // Starting as a failure means a value here can only come from the thread's own assignment.
  AppResult<context::GeneratedContext> built = fail(AppError::msg("the context thread did not run"));
};

}  // namespace

std::shared_ptr<const context::GeneratedContext> build_context_on_start_thread(
    const context::ContextSource& source) {
  ContextJob job{&source};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<ContextJob*>(arg);
        j->built = context::generate_context(*j->source);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  // The thread writes into job on this stack frame, so the join must come before job is read or
  // destroyed.
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fprintf(stderr, "larkspan: the generated application context failed during creation: %s\n",
                 job.built.error().display().c_str());
    // _Exit runs no static destructors and may leave stdio unflushed, so the report is flushed
    // first.
    std::fflush(stderr);
    std::_Exit(kContextFailureExitCode);
  }
  return std::make_shared<const context::GeneratedContext>(std::move(*job.built));
}

}  // namespace larkspan::app
