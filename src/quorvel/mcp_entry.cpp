#include "quorvel/mcp_entry.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include "base/runtime/runtime.hpp"
#include "providers/takeover/quorvel_entry.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "quorvel/availability.hpp"

namespace larkspan::quorvel {

using providers::takeover::ProxyService;

AppResult<void> refresh_mcp_entry(ProxyService& service, database::Database& db) {
  return providers::takeover::update_live_quorvel_entry(service, [&db] {
    auto provider = current_provider(db);
    return provider && providers::takeover::quorvel_entry_wanted(*provider);
  });
}

void follow_judge_availability(const std::shared_ptr<database::Database>& db,
                               const std::shared_ptr<ProxyService>& service) {
  if (!db || !service) return;
  // The mark is set inside the scan's merge of its snapshot: the refresh, which reads the
  // settings and the database and waits for the switch lock, runs on the blocking pool.
  proxy::model_routing::set_judge_mark_listener(
      [db_ref = std::weak_ptr(db), service_ref = std::weak_ptr(service)] {
        boost::asio::post(runtime::blocking_pool(), [db_ref, service_ref] {
          auto db = db_ref.lock();
          auto service = service_ref.lock();
          if (!db || !service) return;
          if (auto refreshed = refresh_mcp_entry(*service, *db); !refreshed) {
            spdlog::warn("[Quorvel] MCP registration failed: {}", refreshed.error().display());
          }
        });
      });
}

}  // namespace larkspan::quorvel
