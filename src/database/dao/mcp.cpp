#include "database/dao/mcp.hpp"

#include <boost/json.hpp>

#include "base/support/json_read.hpp"

namespace larkspan::database::dao::mcp {

AppResult<std::pair<std::string, app_config::McpServer>> read_mcp_server_row(const Statement& s) {
  app_config::McpServer server;
  auto id = s.column_text(0);
  if (!id) return fail(id.error());
  auto name = s.column_text(1);
  if (!name) return fail(name.error());
  auto config = s.column_text(2);
  if (!config) return fail(config.error());
  auto description = s.column_opt_text(3);
  if (!description) return fail(description.error());
  auto homepage = s.column_opt_text(4);
  if (!homepage) return fail(homepage.error());
  auto docs = s.column_opt_text(5);
  if (!docs) return fail(docs.error());
  auto tags = s.column_text(6);
  if (!tags) return fail(tags.error());
  auto claude = s.column_bool(7);
  if (!claude) return fail(claude.error());
  auto codex = s.column_bool(8);
  if (!codex) return fail(codex.error());

  server.id = *id;
  server.name = std::move(*name);
  boost::system::error_code ec;
  server.server = json_read::parse(*config, ec);
  if (ec) server.server = nullptr;
  server.description = std::move(*description);
  server.homepage = std::move(*homepage);
  server.docs = std::move(*docs);
  auto parsed_tags = json_read::parse(*tags, ec);
  if (!ec && parsed_tags.is_array()) {
    std::vector<std::string> list;
    bool all_text = true;
    for (const auto& t : parsed_tags.as_array()) {
      if (!t.is_string()) {
        all_text = false;
        break;
      }
      list.emplace_back(t.as_string());
    }
    if (all_text) server.tags = std::move(list);
  }
  server.apps.claude = *claude;
  server.apps.codex = *codex;
  return std::make_pair(std::move(*id), std::move(server));
}

AppResult<record::Map<app_config::McpServer>> get_all_mcp_servers(Database& db) {
  auto lock = db.lock("lk_dev_lib::database::dao::mcp");
  auto stmt = lock->prepare(
      "SELECT id, name, server_config, description, homepage, docs, tags, enabled_claude, enabled_codex FROM "
      "mcp_servers ORDER BY name ASC, id ASC");
  if (!stmt) return fail(stmt.error());
  record::Map<app_config::McpServer> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto entry = read_mcp_server_row(*stmt);
    if (!entry) return fail(entry.error());
    out.insert_or_assign(entry->first, std::move(entry->second));
  }
  return out;
}

}  // namespace larkspan::database::dao::mcp
