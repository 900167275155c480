// Privacy mode and the takeover switched in every order, with an orderly stop or a SIGKILL of
// the built binary and a new start between any two steps: once both are off again, Codex's
// config.toml is the user's own file byte for byte, also where the user wrote an [analytics]
// section of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/restart_port.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

enum class Switch { PrivacyOn, PrivacyOff, TakeoverOn, TakeoverOff, Stop, Kill };

std::string_view name_of(Switch step) {
  switch (step) {
    case Switch::PrivacyOn:
      return "privacy on";
    case Switch::PrivacyOff:
      return "privacy off";
    case Switch::TakeoverOn:
      return "takeover on";
    case Switch::TakeoverOff:
      return "takeover off";
    case Switch::Stop:
      return "stop, start";
    case Switch::Kill:
      return "kill -9, start";
  }
  return "?";
}

std::string describe(const std::vector<Switch>& steps) {
  std::string out;
  for (const auto step : steps) {
    if (!out.empty()) out += ", ";
    out += name_of(step);
  }
  return out;
}

/// The user's own config.toml a row starts from, by name.
struct UsersFile {
  std::string_view name;
  std::string_view text;
  std::string_view analytics;  // the user's own [analytics] section in it, if any
};

constexpr UsersFile kUsersFiles[] = {
    {"PlainFile",
     "# my own settings\n"
     "approval_policy = \"on-request\"  # keep me\n"
     "\n"
     "[projects.\"/work/a\"]\n"
     "trust_level = \"trusted\"\n",
     ""},
    // Analytics switched off by the user, with comments: privacy mode must not take it away.
    {"OwnAnalyticsOff",
     "# my own settings\n"
     "approval_policy = \"on-request\"  # keep me\n"
     "\n"
     "# no usage data from this machine\n"
     "[analytics]  # mine\n"
     "enabled = false   # I opted out myself\n"
     "\n"
     "[projects.\"/work/a\"]\n"
     "trust_level = \"trusted\"\n",
     "# no usage data from this machine\n[analytics]  # mine\nenabled = false   # I opted out myself\n"},
    // Analytics left on by the user, with comments: privacy mode turns it off, and back on after.
    {"OwnAnalyticsOn",
     "approval_policy = \"on-request\"\n"
     "\n"
     "[analytics]\n"
     "# share usage data\n"
     "enabled = true # on purpose\n",
     "[analytics]\n# share usage data\nenabled = true # on purpose\n"},
    // The connection saved before, and a note of the user's after it without a line feed.
    {"NoFinalLineFeed",
     "# my own settings\n"
     "model_provider = \"custom\"\n"
     "model = \"gpt-test\"\n"
     "\n"
     "[model_providers.custom]\n"
     "name = \"Relay\"\n"
     "base_url = \"https://relay.example.com/v1\"\n"
     "wire_api = \"responses\"\n"
     "experimental_bearer_token = \"sk-e2e\"\n"
     "# my last note",
     ""},
    // Another provider of the user's written as root-level dotted keys.
    {"DottedKeys",
     "approval_policy = \"on-request\"\n"
     "model_providers.mine.name = \"Mine\"\n"
     "model_providers.mine.base_url = \"https://mine.example.com/v1\"\n"
     "model_providers.mine.wire_api = \"responses\"\n",
     ""},
};

struct Row {
  const UsersFile* file;
  std::vector<Switch> steps;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.file->name << ": " << describe(row.steps); }

/// A test name of the row: "OwnAnalyticsOff_PrivacyOn_TakeoverOn_Kill_PrivacyOff_TakeoverOff".
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string out(info.param.file->name);
  for (const auto step : info.param.steps) {
    out += "_";
    switch (step) {
      case Switch::PrivacyOn:
        out += "PrivacyOn";
        break;
      case Switch::PrivacyOff:
        out += "PrivacyOff";
        break;
      case Switch::TakeoverOn:
        out += "TakeoverOn";
        break;
      case Switch::TakeoverOff:
        out += "TakeoverOff";
        break;
      case Switch::Stop:
        out += "Stop";
        break;
      case Switch::Kill:
        out += "Kill";
        break;
    }
  }
  return out;
}

/// Every order of the four switches (each "on" before its "off"), and each of them again with
/// an orderly stop or a SIGKILL, then a new start, in every gap between two switches; each of
/// them from each of the user's files.
std::vector<Row> all_cases() {
  std::vector<std::vector<Switch>> orders;
  std::array<Switch, 4> order{Switch::PrivacyOn, Switch::PrivacyOff, Switch::TakeoverOn, Switch::TakeoverOff};
  std::sort(order.begin(), order.end());
  do {
    const auto at = [&](Switch s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    if (at(Switch::PrivacyOn) < at(Switch::PrivacyOff) && at(Switch::TakeoverOn) < at(Switch::TakeoverOff))
      orders.emplace_back(order.begin(), order.end());
  } while (std::next_permutation(order.begin(), order.end()));
  std::vector<Row> cases;
  for (const auto& file : kUsersFiles) {
    for (const auto& plain : orders) {
      cases.push_back({&file, plain});
      for (std::size_t gap = 1; gap < plain.size(); ++gap) {
        for (const auto restart : {Switch::Stop, Switch::Kill}) {
          auto with = plain;
          with.insert(with.begin() + static_cast<std::ptrdiff_t>(gap), restart);
          cases.push_back({&file, std::move(with)});
        }
      }
    }
  }
  return cases;
}

class SwitchingRun {
 public:
  explicit SwitchingRun(const testing::TempHome& home) : home_(home) {}

  testing::EnvOverrides env() const { return {{"CODEX_HOME", (home_.path() / "codex-home").string()}}; }
  std::filesystem::path config() const { return home_.path() / "codex-home" / "config.toml"; }
  std::string log() const { return testing::read_file(home_.data_dir() / "logs" / "lk-dev.log"); }

  testing::BinaryRun invoke(std::string_view name, std::string_view payload) const {
    return testing::run_binary(LK_BINARY, home_.path(), {"invoke", std::string(name), std::string(payload)},
                               env());
  }

  /// Starts the program and waits until it answers; when Codex was taken over, also until the
  /// start has taken it over again.
  void start() {
    const auto recovered_before = count(log(), "已恢复 codex 的代理接管状态");
    child_.reset();
    child_.emplace(LK_BINARY, home_.path(), std::vector<std::string>{"run"}, "run" + std::to_string(++runs_),
                   env());
    ASSERT_TRUE(testing::wait_until([&] { return invoke("log_config_get", "{}").code == 0; }))
        << child_->err();
    if (taken_over_) {
      ASSERT_TRUE(testing::wait_until([&] {
        return count(log(), "已恢复 codex 的代理接管状态") > recovered_before;
      })) << log();
    }
  }

  void step(Switch step) {
    switch (step) {
      case Switch::PrivacyOn:
      case Switch::PrivacyOff: {
        const auto r = invoke("privacy_mode_save",
                              step == Switch::PrivacyOn ? R"({"enabled":true})" : R"({"enabled":false})");
        ASSERT_EQ(r.code, 0) << r.err;
        // While privacy mode is on, Codex reads analytics off, whatever the user had.
        if (step == Switch::PrivacyOn) {
          EXPECT_NE(testing::read_file(config()).find("enabled = false"), std::string::npos);
        }
        return;
      }
      case Switch::TakeoverOn:
      case Switch::TakeoverOff: {
        taken_over_ = step == Switch::TakeoverOn;
        const auto r =
            invoke("set_proxy_takeover_for_app", taken_over_ ? R"({"appType":"codex","enabled":true})"
                                                             : R"({"appType":"codex","enabled":false})");
        ASSERT_EQ(r.code, 0) << r.err;
        return;
      }
      case Switch::Stop:
        child_->terminate();
        ASSERT_EQ(child_->wait(), 0);
        ASSERT_NO_FATAL_FAILURE(start());
        return;
      case Switch::Kill:
        child_->kill_hard();
        ASSERT_NO_FATAL_FAILURE(start());
        return;
    }
  }

  void stop() {
    child_->terminate();
    EXPECT_EQ(child_->wait(), 0);
    child_.reset();
  }

 private:
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  const testing::TempHome& home_;
  std::optional<testing::BinaryChild> child_;
  bool taken_over_ = false;
  int runs_ = 0;
};

/// One row of the table: its own test, so that each row has the whole time limit of one.
class PrivacyAndTakeover : public ::testing::TestWithParam<Row> {};

/// A fresh home whose proxy listens on a port the system gives, with the user's file in place.
void prepare_home(const testing::TempHome& home, const testing::ReservedPort& port, const SwitchingRun& run,
                  std::string_view users_text) {
  testing::write_file(run.config(), users_text);
  std::filesystem::create_directories(home.data_dir());
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db);
  auto global = database::dao::proxy::get_global_proxy_config(**db);
  global->listen_port = port.number();  // each start binds it
  ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));
}

void save_connection(const SwitchingRun& run) {
  const auto saved =
      run.invoke("save_custom_codex_connection",
                 R"({"name":"Relay","baseUrl":"https://relay.example.com/v1","apiKey":"sk-e2e",)"
                 R"("model":"gpt-test","apiFormat":"openai_responses","routingEnabled":true})");
  ASSERT_EQ(saved.code, 0) << saved.err;
}

TEST_P(PrivacyAndTakeover, GivesTheUsersFileBackByteForByte) {
  {
    const auto& [file, steps] = GetParam();
    SCOPED_TRACE(std::string(file->name) + ": " + describe(steps));
    testing::TempHome home;
    testing::ReservedPort port;
    SwitchingRun run(home);
    ASSERT_NO_FATAL_FAILURE(prepare_home(home, port, run, file->text));
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_NO_FATAL_FAILURE(save_connection(run));
    // The user's file with the connection in it: what every order must give back.
    const auto users_file = testing::read_file(run.config());
    ASSERT_NE(users_file.find("relay.example.com"), std::string::npos) << users_file;
    ASSERT_NE(users_file.find(file->analytics), std::string::npos) << users_file;
    ASSERT_EQ(users_file.ends_with('\n'), file->text.ends_with('\n')) << users_file;

    for (const auto step : steps) ASSERT_NO_FATAL_FAILURE(run.step(step));
    EXPECT_EQ(testing::read_file(run.config()), users_file);
    run.stop();
    EXPECT_EQ(testing::read_file(run.config()), users_file);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOrderWithAnyStopOrCrashBetween, PrivacyAndTakeover,
                         ::testing::ValuesIn(all_cases()), row_name);

// The takeover turned on and off again and again, or kept on through quits and starts: the user's
// file comes back byte for byte at every end, also a file with a provider table under one of
// Codex's built-in ids (written after the connection was saved, so that it names no provider of
// its own) and one with an MCP table followed by another table.
struct CycledFile {
  std::string_view name;
  std::string_view text;
  bool written_after_save;  // else written before, the connection saved into it
};

constexpr CycledFile kCycledFiles[] = {
    {"OllamaTable",
     "model = \"gpt-5.5\"\n\n[model_providers.ollama]\nname = \"local\"\nbase_url = "
     "\"http://localhost:11434/v1\"\n",
     true},
    {"McpTableThenTable",
     "model = \"x\"\n[mcp_servers.big]\ncommand = \"big\"\n[tui]\nnotifications = true\n", true},
    {"McpDottedKeysThenTable",
     "model = \"x\"\n[mcp_servers]\nbig.command = \"big\"\n[tui]\nnotifications = true\n", false},
    {"RealLookingFile",
     "# Codex settings\nmodel = \"gpt-5.5\"\nmodel_reasoning_effort = \"high\"  # thinking\n\n"
     "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n[profiles.fast]\n"
     "model = \"gpt-5.5-mini\"\n\n[[skills.config]]\npath = \"/home/u/skills/a\"\n\n"
     "[projects.\"/home/u/work/app\"]\ntrust_level = \"trusted\"\n",
     false},
};

struct CycleRow {
  const CycledFile* file;
  std::vector<Switch> steps;  // a stop here: the quit, a look at the file, and a new start
};

void PrintTo(const CycleRow& row, std::ostream* out) {
  *out << row.file->name << ": " << describe(row.steps);
}

std::vector<CycleRow> cycle_rows() {
  const std::vector<Switch> cycles = {Switch::TakeoverOn,  Switch::TakeoverOff, Switch::TakeoverOn,
                                      Switch::TakeoverOff, Switch::TakeoverOn,  Switch::TakeoverOff};
  const std::vector<Switch> quits = {Switch::TakeoverOn, Switch::Stop, Switch::Stop, Switch::Stop,
                                     Switch::TakeoverOff};
  std::vector<CycleRow> rows;
  for (const auto& file : kCycledFiles) {
    rows.push_back({&file, cycles});
    rows.push_back({&file, quits});
  }
  return rows;
}

class TakeoverCycles : public ::testing::TestWithParam<CycleRow> {};

TEST_P(TakeoverCycles, GiveTheUsersFileBackAtEveryEnd) {
  const auto& [file, steps] = GetParam();
  SCOPED_TRACE(std::string(file->name) + ": " + describe(steps));
  testing::TempHome home;
  testing::ReservedPort port;
  SwitchingRun run(home);
  ASSERT_NO_FATAL_FAILURE(prepare_home(home, port, run, file->written_after_save ? "" : file->text));
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(save_connection(run));
  if (file->written_after_save) testing::write_file(run.config(), file->text);
  const auto users_file = testing::read_file(run.config());
  for (const auto step : steps) {
    if (step == Switch::Stop) {
      run.stop();
      ASSERT_EQ(testing::read_file(run.config()), users_file) << "after the quit";
      ASSERT_NO_FATAL_FAILURE(run.start());
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(run.step(step));
    if (step == Switch::TakeoverOff) {
      ASSERT_EQ(testing::read_file(run.config()), users_file);
    }
  }
  run.stop();
  EXPECT_EQ(testing::read_file(run.config()), users_file);
}

INSTANTIATE_TEST_SUITE_P(OnAndOffOrQuitAndStart, TakeoverCycles, ::testing::ValuesIn(cycle_rows()),
                         [](const ::testing::TestParamInfo<CycleRow>& info) {
                           return std::string(info.param.file->name) +
                                  (info.param.steps.size() == 6 ? "_ThreeCycles" : "_ThreeQuits");
                         });

}  // namespace
}  // namespace larkspan
