// The feature runners: commands registered in list order and stopping at the
// first failure, start-up steps run only at their own place, exit steps in
// reverse list order.
#include "commands/feature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspan::commands {
namespace {

Feature named(std::string_view name) {
  Feature feature;
  feature.name = name;
  return feature;
}

Feature recording(std::string name, std::vector<std::string>& log) {
  Feature feature = named("feature");
  feature.register_commands = [name, &log](CommandTable&, FeatureContext&) -> AppResult<void> {
    log.push_back("commands " + name);
    return {};
  };
  feature.start = {
      {StartPoint::ProxyService, [name, &log](FeatureContext&) { log.push_back("proxy " + name); }},
      {StartPoint::BackgroundTasks, [name, &log](FeatureContext&) { log.push_back("tasks " + name); }}};
  feature.exit = [name, &log](FeatureContext&) { log.push_back("exit " + name); };
  return feature;
}

TEST(Features, StepsRunAtTheirPlaceInListOrderAndExitInReverse) {
  std::vector<std::string> log;
  // A feature with nothing but a name takes part without a step.
  const std::vector<Feature> features{recording("a", log), named("bare"), recording("b", log)};
  CommandTable table;
  FeatureContext context;
  context.table = &table;
  ASSERT_TRUE(register_feature_commands(features, table, context));
  run_start_steps(features, StartPoint::ProxyService, context);
  run_start_steps(features, StartPoint::BackgroundTasks, context);
  run_exit_steps(features, context);
  EXPECT_EQ(log, (std::vector<std::string>{"commands a", "commands b", "proxy a", "proxy b", "tasks a",
                                           "tasks b", "exit b", "exit a"}));
}

TEST(Features, ARegisteredCommandAnswersAndAFailedRegistrationStopsTheRest) {
  Feature serving = named("serving");
  serving.register_commands = [](CommandTable& table, FeatureContext& context) -> AppResult<void> {
    // The handler reads the context when it runs, not when it is bound.
    return table.register_async("official_quota_status", [&context](CommandArgs&) -> CommandResult {
      return context.database ? "open" : "no database";
    });
  };
  bool later_ran = false;
  Feature failing = named("failing");
  failing.register_commands = [](CommandTable& table, FeatureContext&) {
    return table.register_async("no_such_command", [](CommandArgs&) -> CommandResult { return nullptr; });
  };
  Feature later = named("later");
  later.register_commands = [&later_ran](CommandTable&, FeatureContext&) -> AppResult<void> {
    later_ran = true;
    return {};
  };
  CommandTable table;
  FeatureContext context;
  context.table = &table;
  const std::vector<Feature> features{serving, failing, later};
  EXPECT_FALSE(register_feature_commands(features, table, context));
  EXPECT_FALSE(later_ran);
  const auto answer =
      invoke_and_wait(table, "official_quota_status", boost::json::value(boost::json::object{}));
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value.as_string(), "no database");
}

}  // namespace
}  // namespace larkspan::commands
