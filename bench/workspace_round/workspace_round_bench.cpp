// Workspace round costs, printed as seconds and peak resident memory:
// - a whole sync pass against a loopback fake: 500 projects (each with a memory text and
//   two document answers), 500 deliveries of one thread with an 8 KB rollout (the answer
//   stays under the 4 MiB answer cap), every acknowledgement, and a memory sync answer of
//   500 items (written as documents) with the member's uploads sent back;
// - the import step alone with 500 deliveries of 1 MB rollouts (such a list cannot come in
//   one answer: the service client refuses bodies above 4 MiB).
#include <sys/resource.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/config/paths.hpp"
#include "codex/config/codex_config.hpp"
#include "database/database.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/feature.hpp"
#include "workspace/service/connection_source.hpp"
#include "workspace/sync_worker.hpp"

using namespace larkspan;

namespace {

// On Linux ru_maxrss is in KiB. It is a high-water mark of the whole process and does not fall
// when memory is freed, so each later reading includes every earlier peak.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Makes JSON lines with `n` in each, so the rollouts of two deliveries differ. The size is
// approximate: the test leaves out most of the 68 bytes added after `line`, so the result can end
// up to 64 bytes above `bytes`. For n = 0 a line has 109 bytes, and a request for 7,168 gives 66
// lines, or 7,194 bytes.
std::string rollout_of(std::size_t bytes, std::size_t n) {
  std::string line = R"({"type":"event","payload":{"n":)" + std::to_string(n) + R"(,"text":")";
  std::string out;
  while (out.size() + line.size() + 3 < bytes) out += line + std::string(64, 'x') + "\"}}\n";
  return out;
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the database inside it and the fake service.
  testing::TempHome home;
  settings::testing::reset_settings_store();
  workspace::install_probes();
  auto db = database::open_database_at(home.path() / "bench.db");
  if (!db) return 1;

  boost::json::array projects;
  for (int i = 0; i < 500; ++i)
    projects.push_back(boost::json::object{{"id", "p" + std::to_string(i)},
                                           {"name", "Project " + std::to_string(i)},
                                           {"memory", std::string(2000, 'm')}});
  boost::json::array deliveries;
  for (int i = 0; i < 500; ++i) {
    // Asks for 7 KiB because JSON escaping adds 13 bytes per line (12 quotes and the newline).
    // With a three-digit n, 65 lines of 111 bytes grow from 7,215 to 8,060 bytes, and 500
    // deliveries come to about 4.06 MB, just under 4 MiB. A full 8 KiB would give about 4.6 MB.
    boost::json::object thread{{"id", "t" + std::to_string(i)}, {"rollout", rollout_of(8 * 1024 - 1024, i)}};
    deliveries.push_back(
        boost::json::object{{"id", "d" + std::to_string(i)}, {"kind", "thread"}, {"thread", thread}});
  }
  boost::json::array memory_items;
  for (int i = 0; i < 500; ++i)
    memory_items.push_back(boost::json::object{{"clientId", "m" + std::to_string(i)},
                                               {"kind", "memory"},
                                               {"revision", i},
                                               {"content", std::string(2000, 'n')}});
  // The answers are serialised once, before the clock starts. The handler refers to these strings,
  // so they must be declared before `service` and outlive it.
  const std::string memory_body = boost::json::serialize(boost::json::object{{"items", memory_items}});
  const std::string projects_body = boost::json::serialize(boost::json::object{{"projects", projects}});
  const std::string deliveries_body = boost::json::serialize(boost::json::object{{"deliveries", deliveries}});
  std::printf("projects answer %zu bytes, deliveries answer %zu bytes\n", projects_body.size(),
              deliveries_body.size());

  testing::MockUpstream service;
  service.set_handler([&](const testing::SeenRequest& seen) {
    if (seen.target == "/desktop/v1/projects") return testing::MockReply::json(200, projects_body);
    if (seen.target == "/desktop/v1/deliveries") return testing::MockReply::json(200, deliveries_body);
    // The request path serves as the document id, so each project and route gets a document of its
    // own.
    if (seen.target.ends_with("/materials"))
      return testing::MockReply::json(200,
                                      R"({"materials":[{"id":")" + seen.target + R"(","content":"doc"}]})");
    if (seen.target.ends_with("/ack")) return testing::MockReply::json(200, "{}");
    // GET fetches the 500 items; any other method is an upload and gets an empty object.
    if (seen.target == "/desktop/v1/memory/sync")
      return testing::MockReply::json(200, seen.method == "GET" ? memory_body : std::string("{}"));
    return testing::MockReply::json(404, "");
  });
  (void)settings::set_lk_dev_origin_override(
      settings::OriginOverride{service.base_url(), service.base_url()});
  const std::string origin = service.base_url();
  // Supplies a fixed connection to the fake, so the pass needs no sign-in.
  workspace::service::testing::set_connection_source(
      [origin]() -> AppResult<std::optional<service_identity::auth_sync::ManagedConnection>> {
        return std::optional<service_identity::auth_sync::ManagedConnection>(
            service_identity::auth_sync::ManagedConnection{origin, "tok"});
      });

  // Taken after the answers are built, so growth beyond it comes from the round. The fake runs in
  // this process, and its memory counts as well.
  const long before = peak_kib();
  auto start = std::chrono::steady_clock::now();
  auto outcome = testing::run_on_runtime(workspace::sync_pass(*db));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("round: outcome %d, %zu requests, %.2f s, peak %ld KiB (before %ld KiB)\n",
              static_cast<int>(outcome), service.request_count(), seconds, peak_kib(), before);

  // Calls the import directly, without the service. The list itself holds about 500 MB, which is
  // part of the peak printed at the end.
  std::vector<workspace::protocol::WorkspaceDelivery> big;
  for (int i = 0; i < 500; ++i) {
    workspace::protocol::WorkspaceDelivery d;
    d.id = "big" + std::to_string(i);
    d.revision = "r";
    workspace::protocol::DeliveredThread t;
    t.id = "bt" + std::to_string(i);
    t.rollout = rollout_of(1024 * 1024, i);
    // Moved, because a copy would duplicate the megabyte of rollout text.
    d.threads.push_back(std::move(t));
    big.push_back(std::move(d));
  }
  // Restarted here to keep the building of the rollouts out of the import time.
  start = std::chrono::steady_clock::now();
  auto imported = workspace::apply::import_thread_sessions(config::get_app_config_dir(),
                                                           codex_config::get_codex_config_dir(), big);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("import of 500 x 1 MB rollouts: %s, %.2f s, peak %ld KiB\n", imported ? "ok" : "failed",
              seconds, peak_kib());
  return 0;
}
