// The judge's routing step, timed on the recorded Codex 0.177.3 request: once as Codex sends
// it (a model routing leaves alone) and once as a tool-call follow-up of a "quorvel-auto"
// task whose execution model is already pinned. Each call runs on this thread's own
// io_context over a fresh copy of the parsed body (copied outside the timing). Prints the
// p50, p99 and mean CPU of 20,000 calls each (without the routed request's info log line). The fixture path
// is the first argument (default ../shared/fixtures/codex-0.177.3-responses-request.json).
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "quorvel/routing.hpp"
#include "settings/store.hpp"

using namespace larkspan;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr int kCalls = 20'000;

double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

app_config::Provider managed_provider() {
  app_config::Provider p;
  p.id = "custom-managed";
  p.name = "Managed";
  p.settings_config =
      json::object{{"base_url", "http://127.0.0.1:9/v1"}, {"auth", {{"OPENAI_API_KEY", "sk-bench"}}}};
  return p;
}

bool use_managed_pool() {
  auto done = settings::update_app_settings([](settings::AppSettings& s) {
    s.model_routing.emplace();
    auto& models = s.model_routing->connections["custom-managed"].models;
    for (const auto& [id, exposed] :
         {std::pair{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}}) {
      settings::ModelEntry e;
      e.id = id;
      e.exposed = exposed;
      models.push_back(e);
    }
  });
  return done.has_value();
}

void run(const char* label, const quorvel::RoutingContext& context, const proxy::endpoints::RoutingTurn& turn,
         const json::value& body, const char* expected_model) {
  std::vector<double> micros;
  micros.reserve(kCalls);
  double total = 0;
  boost::asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    json::value copy = body;
    bool ok = false;
    const double start = thread_cpu_micros();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto routed = co_await quorvel::route_request(context, turn, copy);
          ok = routed.has_value();
        },
        boost::asio::detached);
    io.run();
    io.restart();
    const double took = thread_cpu_micros() - start;
    const auto* model = copy.as_object().if_contains("model");
    if (!ok || !model || !model->is_string() || model->get_string() != expected_model) {
      std::fprintf(stderr, "%s: unexpected routing (model %s)\n", label,
                   model ? json::serialize(*model).c_str() : "none");
      std::exit(1);
    }
    micros.push_back(took);
    total += took;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-40s p50 %7.2f us   p99 %7.2f us   mean %7.2f us CPU\n", label, micros[micros.size() / 2],
              micros[micros.size() * 99 / 100], total / kCalls);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path fixture = argc > 1 ? argv[1] : "../shared/fixtures/codex-0.177.3-responses-request.json";
  std::ifstream in(fixture);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", fixture.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  const json::value request = json::parse(text.str());

  const fs::path home = fs::temp_directory_path() / ("lk-quorvel-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("LARKSPAN_TEST_HOME", home.c_str(), 1);
  auto db = database::open_database_at(home / "lk-dev.db");
  if (!db || !use_managed_pool()) {
    std::fprintf(stderr, "cannot prepare the database or the settings\n");
    return 1;
  }
  quorvel::RoutingContext context;
  context.db = *db;
  const proxy::upstream::PreparedProvider provider(managed_provider());
  proxy::endpoints::RoutingTurn turn;
  turn.path = "/responses";
  turn.provider = &provider;
  turn.turn.thread_id = "thread-1";
  turn.turn.turn_id = "turn-1";
  turn.turn.request_kind = "turn";

  // The routed request's info line would go to this terminal 20,000 times; it is left out.
  spdlog::set_level(spdlog::level::warn);
  const std::string sent_model(request.at("model").as_string());
  run("untouched request (Codex's own model)", context, turn, request, sent_model.c_str());

  json::value follow_up = request;
  follow_up.as_object()["model"] = "quorvel-auto";
  follow_up.as_object()["input"].as_array().push_back(
      json::object{{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "done"}});
  run("pinned follow-up of a quorvel-auto task", context, turn, follow_up, "gpt-5.6-sol");

  db->reset();
  settings::testing::reset_settings_store();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
