#include "app/app.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge_client.hpp"
#include "app/command_bridge.hpp"
#include "app/commands/log_settings/log_settings.hpp"
#include "app/context/context_commands.hpp"
#include "app/context_startup.hpp"
#include "app/crash_handler.hpp"
#include "app/database_log_config_store.hpp"
#include "app/features.hpp"
#include "app/main_queue.hpp"
#include "app/setup.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/tray.hpp"
#include "app/single_instance.hpp"
#include "app/startup_dialogs.hpp"
#include "base/runtime/child_start.hpp"
#include "base/runtime/listener_budget.hpp"
#include "base/runtime/open_files.hpp"
#include "base/runtime/process_signals.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "platform/shell_dirs.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::app {
namespace {

constexpr std::string_view kUsage =
    "usage: larkspan [run]                 start the program headless\n"
    "       larkspan invoke NAME [JSON|-]  call a command of the running program (- reads the JSON from "
    "stdin)\n"
    "       larkspan events                print the running program's events as JSON lines\n"
    "       larkspan --version\n";

void on_second_instance(deep_link::DeepLinkState& deep_links, std::vector<std::string> args,
                        std::string /*cwd*/) {
  if (auto payload = deep_link::deep_link_payload(args))
    deep_link::handle_deep_link_urls(deep_links, *payload);
  spdlog::info("=== Single Instance Callback Triggered ===");
  spdlog::debug("Args count: {}", args.size());
  tray::show_main_window();
}

/// The answer to a launch handed over: taken once the main thread ran it, refused when it is
/// dropped unrun (the exit came first).
class HandOverAnswer {
 public:
  explicit HandOverAnswer(std::function<void(bool)> answer) : answer_(std::move(answer)) {}
  ~HandOverAnswer() {
    if (answer_) answer_(false);
  }
  HandOverAnswer(const HandOverAnswer&) = delete;
  HandOverAnswer& operator=(const HandOverAnswer&) = delete;
  void took() { std::exchange(answer_, nullptr)(true); }

 private:
  std::function<void(bool)> answer_;
};

/// Starts this program again in place of the running process (the update's restart).
[[noreturn]] void restart_process(std::vector<std::string> args) {
  spdlog::default_logger()->flush();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new process raises the limit again and keeps what it started with for its children.
  runtime::restore_starting_open_file_limit();
  // The new image opens its own sockets and files: none of this one's may reach it.
  (void)::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  // The exit signals stay held across the exec: one that comes while the new image loads waits
  // for its handler and runs its exit, instead of ending the program on the spot.
  runtime::hold_exit_signals_across_exec();
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "larkspan: restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

int run_headless(int argc, char** argv) {
  // Backtraces and the crash handler first.
  install_crash_handler();
  // Every proxied stream holds two sockets: take all the file handles the system allows.
  runtime::raise_open_file_limit();
  // The accept loops' reserve, so a client can be refused once the descriptors run out.
  runtime::keep_descriptor_reserve();
  // Until the log file opens, log lines go to standard error (standard output
  // stays for command results).
  spdlog::set_default_logger(spdlog::stderr_color_mt("lk-dev-start"));

  // The shell's own folder holds the lock, the bridge and the data-folder override: it must
  // be usable safely before anything goes there (a link in its place ends the start).
  check_shell_config_dir();
  // Single instance: the first instance holds the lock and serves the bridge; a second launch
  // hands its arguments over, or waits for an exiting instance to end and starts.
  std::error_code cwd_error;
  auto lock = claim_instance(std::vector<std::string>(argv, argv + argc),
                             std::filesystem::current_path(cwd_error).string());
  if (!lock) {
    std::fprintf(stderr, "larkspan: %s\n", lock.error().display().c_str());
    return 1;
  }
  if (!lock->lock) return 0;
  // The watcher that ends the program's children with it, however it ends: forked while the
  // program is still small and has no thread (a failure here is tried again at the first child).
  if (auto watching = runtime::start_child_watcher(); !watching) {
    spdlog::warn("child watcher not started: {}", std::strerror(watching.error()));
  }
  // The desktop plug-ins (dialogs, notifications, opener, store) are the stand-ins in
  // platform/, called directly. Then the setup step and the command dispatcher.
  // The handlers keep what they made on the runtime (a fetch lock's channel): the table is let
  // go when the runtime stops, after its threads and before its io_context.
  auto command_table = std::make_unique<commands::CommandTable>();
  commands::CommandTable& table = *command_table;
  SetupContext context;
  context.table = &table;
  // The log configuration lives in the database once the setup step has opened it.
  context.log_config_store =
      std::make_shared<DatabaseLogConfigStore>([&context] { return context.database; });
  if (auto registered = register_command_handlers(context); !registered) {
    fatal(registered.error().display());
  }

  // The generated context (configuration, embedded front end, command permissions),
  // built on its 8 MiB thread; a failure ends the process with code 101.
  const auto generated = build_context_on_start_thread();
  // The updater checks every package against the context's key (the environment may name another).
  if (const auto updater = larkspan::context::updater_settings(*generated); updater.is_object()) {
    if (const auto* key = updater.as_object().if_contains("pubkey"); key && key->is_string()) {
      context.shell->update_public_key = std::string(key->get_string());
    }
  }

  // The shell. Invocations wait in the main queue until setup has run.
  BridgeCallbacks callbacks;
  context.shell->quit = [] { main_queue().request_exit(0); };
  context.shell->restart = [args = std::vector<std::string>(argv, argv + argc)] {
    // Once the exit has been requested, its clean-up runs to its end: no restart replaces it.
    if (main_queue().exit_requested()) {
      spdlog::info("restart ignored: the exit is under way");
      return;
    }
    // The sharing host, then the remote-control host; a restart runs no exit clean-up.
    commands::run_host_stops(features());
    spdlog::info("重启流程触发的事件循环销毁，跳过退出清理");
    restart_process(args);
  };
  callbacks.invoke = [&table, shell = context.shell, generated](commands::Invocation invocation) {
    // The permission test of a local page of the window "main", and the context's stand-ins.
    if (larkspan::context::standin_invoke(invocation, generated)) return true;
    if (invocation.name.starts_with("shell_tray_")) {
      main_queue().post(
          [shell, inv = std::move(invocation)]() mutable { shell::standin_invoke(inv, *shell); });
      return true;
    }
    if (table.find(invocation.name) == nullptr) return false;
    main_queue().post([&table, inv = std::move(invocation)]() mutable { table.dispatch(std::move(inv)); });
    return true;
  };
  // A launch that comes once the exit was requested is refused: it waits for this instance to end
  // and starts then (the exit never shows it a window). The main thread decides, so a launch
  // queued just before an exit request is refused as well, and one the exit drops unrun too.
  callbacks.second_instance = [deep_links = context.shell->deep_links](std::vector<std::string> args,
                                                                       std::string cwd,
                                                                       std::function<void(bool)> taken) {
    auto answer = std::make_shared<HandOverAnswer>(std::move(taken));
    main_queue().post([deep_links, args = std::move(args), cwd = std::move(cwd), answer]() mutable {
      if (main_queue().exit_requested()) return;
      on_second_instance(*deep_links, std::move(args), std::move(cwd));
      answer->took();
    });
  };
  auto bridge = CommandBridge::start(bridge_socket_path(), std::move(callbacks));
  if (!bridge) {
    std::fprintf(stderr, "larkspan: %s\n", bridge.error().display().c_str());
    return 1;
  }

  {
    // SIGHUP (the terminal closed, the SSH connection dropped) ends the program like SIGTERM and
    // SIGINT: through the exit clean-up, so Codex is never left pointed at a proxy that is gone.
    // The signals are caught before the setup step starts anything that changes Codex's files
    // (the start-up recovery takes Codex over again): a signal during the setup ends the
    // program once the setup step is done. They stay caught until the clean-up is done; the
    // set lives on the runtime's io_context, so it goes before the runtime does.
    boost::asio::signal_set signals(runtime::io(), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([](const boost::system::error_code& ec, int) {
      if (!ec) main_queue().request_exit(0);
    });
    // Held since the first line of the process entry: one sent meanwhile arrives now. The threads
    // started before keep them blocked, so this thread (it outlives the set) receives them.
    (void)runtime::release_exit_signals();
    app_setup(context);
    // A deep link that started the program is handled like one handed over later.
    if (auto payload = deep_link::deep_link_payload(std::vector<std::string>(argv, argv + argc))) {
      main_queue().post([deep_links = context.shell->deep_links, payload = *payload] {
        deep_link::handle_deep_link_urls(*deep_links, payload);
      });
    }
    std::fprintf(stderr, "larkspan: running headless (pid %d); commands: larkspan invoke NAME '{...}'\n",
                 static_cast<int>(::getpid()));

    // The main thread's event loop until an exit is requested.
    main_queue().run();

    // Exit clean-up: Codex's own configuration back, the proxy stopped, the takeover flags kept.
    // The loop goes on beside it until it ends, so a command that comes meanwhile is answered
    // (a switch refuses, a long job is cut) instead of waiting for the whole exit.
    spdlog::info("收到用户主动退出请求 (code={})，开始清理...", 0);
    std::thread loop_during_exit([] { main_queue().serve_until_closed(); });
    run_exit_cleanup(context);
    main_queue().close();
    loop_during_exit.join();
    spdlog::info("清理完成，退出应用");
    spdlog::info("=== Larkspan exiting ===");
    (*bridge)->stop();
    boost::system::error_code ignored;
    signals.cancel(ignored);
  }
  // A server the clean-up left running (its restore failed) ends while the runtime still
  // runs: its listener and streams live on the runtime's io_context.
  if (context.proxy_service) providers::takeover::close_server_left_running(*context.proxy_service);
  runtime::at_stop([&command_table] { command_table.reset(); });
  runtime::shutdown();
  spdlog::default_logger()->flush();
  return 0;  // every explicit exit ends with code 0
}

int run_invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::string payload = argc == 4 ? std::string(argv[3]) : std::string("{}");
  if (payload == "-") {
    // The arguments come on standard input, so that no secret stands on the command line.
    payload.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto reply = bridge_invoke(bridge_socket_path(), argv[2], payload);
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().display().c_str());
    return 1;
  }
  if (reply->ok) {
    std::printf("%s\n", json_text::compact(reply->value).c_str());
    return 0;
  }
  const std::string text =
      reply->value.is_string() ? std::string(reply->value.get_string()) : json_text::compact(reply->value);
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int run_events() {
  auto streamed = bridge_events(
      bridge_socket_path(),
      [] {
        std::fputs("larkspan: listening for events\n", stderr);
        std::fflush(stderr);
      },
      [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return true;
      });
  if (!streamed) {
    std::fprintf(stderr, "%s\n", streamed.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread: a child or peer that stops reading fails a write, it never ends the program.
  runtime::ignore_broken_pipe_signal();
  const std::string_view verb = argc > 1 ? std::string_view(argv[1]) : std::string_view("run");
  if (verb == "run") return run_headless(argc, argv);
  // A launch with a deep link (`larkspan larkspan://open?...`) starts or reaches the program.
  if (verb.size() > 9 && text::ascii_iequals(verb.substr(0, 9), "larkspan:")) return run_headless(argc, argv);
  // The other verbs have no exit clean-up: a signal ends them at once.
  (void)runtime::release_exit_signals();
  if (verb == "invoke") return run_invoke(argc, argv);
  if (verb == "events") return run_events();
  if (verb == "--version") {
    std::printf("larkspan %.*s\n", static_cast<int>(version::current().size()), version::current().data());
    return 0;
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace larkspan::app
