#include "app/local_cli_tool_link.hpp"

#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "local_cli_tasks/mcp_tools.hpp"
#include "local_cli_tasks/store.hpp"
#include "tool_servers/local_cli_tasks.hpp"

namespace larkspan::app {

namespace {

namespace json = boost::json;
namespace tool = tool_servers::local_cli;
namespace tasks = local_cli_tasks;

tasks::Start to_start(tool::Start given) {
  tasks::Start start;
  start.request_id = std::move(given.request_id);
  start.cli = given.cli == tool::CliKind::Kimi ? tasks::LocalCliKind::Kimi : tasks::LocalCliKind::Claude;
  start.objective = std::move(given.objective);
  for (auto& f : given.files) start.files.push_back({std::move(f.path), std::move(f.content)});
  return start;
}

template <typename T>
tool::StoreResult as_result(tasks::TaskResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return record::to_value(*result);
}

/// The tool server's view of the feature's store.
class StoreLink final : public tool::TaskStore {
 public:
  explicit StoreLink(std::shared_ptr<tasks::LocalCliTaskStore> store) : store_(std::move(store)) {}

  boost::asio::awaitable<tool::StoreResult> submit_task(tool::Start start) override {
    auto submit = [store = store_, request = to_start(std::move(start))] {
      return as_result(store->submit_task(request));
    };
    co_return co_await runtime::on_blocking_pool(std::move(submit));
  }
  tool::StoreResult cancel_task(const std::string& id) override { return as_result(store_->cancel_task(id)); }
  std::vector<json::value> list_tasks() override {
    std::vector<json::value> out;
    for (const auto& task : store_->list_tasks()) out.push_back(record::to_value(task));
    return out;
  }
  boost::asio::awaitable<tool::StoreResult> settings_with_status() override {
    auto probe = [store = store_]() -> tool::StoreResult {
      json::array rows;
      for (const auto& row : store->settings_with_status()) rows.push_back(record::to_value(row));
      return json::value(std::move(rows));
    };
    co_return co_await runtime::on_blocking_pool(std::move(probe));
  }

 private:
  std::shared_ptr<tasks::LocalCliTaskStore> store_;
};

void install_store(commands::FeatureContext&) {
  tool::LocalCliTasks operations;
  operations.store = []() -> std::expected<std::shared_ptr<tool::TaskStore>, std::string> {
    auto opened = tasks::store();
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<StoreLink>(*opened);
  };
  operations.tool_definitions = [] { return tasks::mcp::tool_definitions(); };
  tool::install(std::move(operations));
}

}  // namespace

commands::Feature local_cli_tool_link() {
  commands::Feature link;
  link.name = "local_cli_tool_link";
  link.start = {{commands::StartPoint::ProxyService, &install_store}};
  return link;
}

}  // namespace larkspan::app
