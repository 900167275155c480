// The command road: exact name matching, the table's size and kinds, argument
// extraction texts, and replies of bound and unbound handlers.
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/support/json_text.hpp"

namespace larkspan::commands {
namespace {

// Drives the command table from the outside: most tests build a fresh table, send a JSON payload
// with invoke_and_wait and compare the outcome's value or error text. A call passes through name
// lookup, then the argument check, then the handler, and the tests pin down which of these stages
// answers. Handlers read their input from CommandArgs, which also gives them the shared states
// kept by the table. Error texts are mostly compared whole, so a change of wording or of argument
// order shows up here.
boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

TEST(CommandSpecs, HoldsAllCommandsWithTheirKinds) {
  const auto specs = command_specs();
  EXPECT_EQ(specs.size(), 215u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& s : specs) {
    // insert reports false in second when the name is already in the set, so a duplicate is named
    // in the failure message.
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    if (s.kind == CommandKind::Sync) ++sync;
  }
  EXPECT_EQ(sync, 50);
  // Every spec that is not Sync falls into this remainder: 215 - 50 = 165. Adding a command means
  // changing the total and one of the two parts.
  EXPECT_EQ(specs.size() - sync, 165u);
}

TEST(CommandTable, UnknownNamesAreNotFoundSpelledAsSent) {
  CommandTable table;
  // Near misses of a name differ only in case, separator or a trailing space, so this also shows
  // that lookup does no trimming or normalising. The empty name gets the same answer.
  for (std::string_view name : {"foo", "Open_log_folder", "open-log-folder", "openLogFolder",
                                "open_log_folder ", "", "plugin:dialog|open"}) {
    auto outcome = invoke_and_wait(table, name, parse("{}"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error_text(), fmt::format("Command {} not found", name));
  }
}

TEST(CommandTable, UnboundCommandsCheckArgumentsThenAnswerNotAvailable) {
  CommandTable table;
  // The argument check comes before the answer about the missing handler, so an empty object fails
  // on the required key even though nothing is bound.
  auto missing = invoke_and_wait(table, "sharing_create", parse("{}"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(
      missing.error_text(),
      "invalid args `input` for command `sharing_create`: command sharing_create missing required key input");

  // A null value counts as present for this argument: the call gets past the check and only then
  // finds no handler.
  auto unbound = invoke_and_wait(table, "sharing_create", parse(R"({"input":null})"));
  EXPECT_FALSE(unbound.ok);
  EXPECT_NE(unbound.error_text().find("not available yet"), std::string::npos);

  // Every command of the table answers, synchronous and asynchronous alike.
  for (const auto& spec : command_specs()) {
    // An array has no named keys. A command with a required key therefore fails in the argument
    // check, and one without gets as far as the missing handler; both must give a non-empty text.
    auto outcome = invoke_and_wait(table, spec.name, parse("[]"));
    EXPECT_FALSE(outcome.ok) << spec.name;
    EXPECT_FALSE(outcome.error_text().empty()) << spec.name;
  }
}

// One call and the full error text it must give. The tables are left unbound, so each text comes
// from the argument check and not from a handler.
struct ArgCase {
  const char* command;
  const char* payload;
  const char* expected;
};

TEST(CommandArgs, ExtractionFailuresNameTheFirstFailingArgument) {
  // Arguments are checked in the command's own order, not the payload's: {"enabled":"true"} has a
  // wrong type and also lacks appType, and appType is reported. Keys must match exactly, so
  // project_id does not satisfy projectId. For a u16 the limit is 65535, so 70000 and -1 are
  // invalid values, while 80.5 is an invalid type.
  const ArgCase cases[] = {
      {"set_proxy_takeover_for_app", R"({"appType":"codex","enabled":"true"})",
       "invalid args `enabled` for command `set_proxy_takeover_for_app`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_proxy_takeover_for_app", R"({"enabled":"true"})",
       "invalid args `appType` for command `set_proxy_takeover_for_app`: command set_proxy_takeover_for_app "
       "missing required key appType"},
      {"set_proxy_takeover_for_app", R"([1,2])",
       "invalid args `appType` for command `set_proxy_takeover_for_app`: command set_proxy_takeover_for_app "
       "missing required key appType"},
      {"doctor_title_threads", R"({"project_id":"p"})",
       "invalid args `projectId` for command `doctor_title_threads`: command doctor_title_threads missing "
       "required key projectId"},
      {"voice_api_start", R"({"port":70000})",
       "invalid args `port` for command `voice_api_start`: invalid value: integer `70000`, expected u16"},
      {"voice_api_start", R"({"port":-1})",
       "invalid args `port` for command `voice_api_start`: invalid value: integer `-1`, expected u16"},
      {"voice_api_start", R"({"port":80.5})",
       "invalid args `port` for command `voice_api_start`: invalid type: floating point `80.5`, expected "
       "u16"},
      {"frontend_mounted", R"({"elapsedMs":null})",
       "invalid args `elapsedMs` for command `frontend_mounted`: invalid type: null, expected f64"},
      {"codex_clean_delete", R"({"items":{}})",
       "invalid args `items` for command `codex_clean_delete`: invalid type: map, expected a sequence"},
  };
  CommandTable table;
  for (const auto& c : cases) {
    auto outcome = invoke_and_wait(table, c.command, parse(c.payload));
    // The command is printed too, because several cases share one command and differ only in
    // payload.
    EXPECT_FALSE(outcome.ok) << c.command << " " << c.payload;
    EXPECT_EQ(outcome.error_text(), c.expected) << c.payload;
  }
}

TEST(CommandArgs, PathArgumentsWithANulByteAreRefusedBeforeAnyHandler) {
  // The kernel reads a name up to its first NUL: "/home/u/.bashrc\0.zip" ends in ".zip" as text
  // and names ~/.bashrc as a path.
  struct PathCase {
    const char* command;
    const char* key;
    const char* payload;
  };
  const PathCase cases[] = {
      {"codex_clean_export", "destination", R"({"items":[],"destination":"/home/u/.bashrc\u0000.zip"})"},
      {"codex_doctor_export_bundle", "destination",
       R"({"destination":"/home/u/.bashrc\u0000.zip","reportJson":"{}"})"},
      {"codex_doctor_hooks_scan", "projectPath", R"({"projectPath":"/srv/a\u0000b"})"},
      {"skills_scan_set_enabled", "path", R"({"path":"/x/SKILL.md\u0000","enabled":true})"},
      {"skills_scan_trigger", "workspace", R"({"workspace":"\u0000"})"},
      {"mission_set_goal_check", "cwd", R"({"threadId":"t","cwd":"/p\u0000/q"})"},
      {"workspace_launch_choose_folder", "folder", R"({"id":"i","folder":"/tmp\u0000/x"})"},
      {"image_gen_save", "path", R"({"path":"/tmp/a.png\u0000.sh","imageBase64":""})"},
      {"image_gen_save_dialog", "defaultName", R"({"defaultName":"a\u0000.png"})"},
  };
  CommandTable table;
  for (const auto& c : cases) {
    auto outcome = invoke_and_wait(table, c.command, parse(c.payload));
    EXPECT_EQ(outcome.error_text(),
              fmt::format("invalid args `{}` for command `{}`: a path must not contain a NUL byte", c.key,
                          c.command))
        << c.payload;
    // The same arguments without the NUL byte pass the check and reach the (unbound) handler.
    std::string clean = c.payload;
    clean.erase(clean.find("\\u0000"), 6);
    auto passed = invoke_and_wait(table, c.command, parse(clean));
    EXPECT_NE(passed.error_text().find("not available yet"), std::string::npos) << clean;
  }
}

TEST(CommandArgs, RawBytesPayloadIsRefusedForJsonArguments) {
  CommandTable table;
  // A bytes payload has no keys to look up, so the text names the kind of payload instead of
  // calling the key missing.
  auto outcome = invoke_and_wait(table, "remote_endpoint_set", RawBytes{"abc"});
  EXPECT_EQ(
      outcome.error_text(),
      "invalid args `endpoint` for command `remote_endpoint_set`: command remote_endpoint_set expected a "
      "value for key endpoint but the IPC call used a bytes payload");
}

TEST(CommandTable, BoundHandlersReceiveArgumentsAndReply) {
  CommandTable table;
  ASSERT_TRUE(table.register_async("doctor_title_generate", [](CommandArgs& args) -> CommandResult {
    // text and opt_text return either a value or a failure, and the handler has to pass the
    // failure on itself. opt_text has a second layer inside: success with no value, which value_or
    // turns into "none".
    auto project = args.text("projectId");
    if (!project) return std::unexpected(project.error());
    auto model = args.opt_text("model");
    if (!model) return std::unexpected(model.error());
    return boost::json::value{{"project", *project}, {"model", model->value_or("none")}};
  }));
  // A missing optional argument and an explicit null must give the same reply.
  for (const char* payload : {R"({"projectId":"p"})", R"({"projectId":"p","model":null})"}) {
    auto outcome = invoke_and_wait(table, "doctor_title_generate", parse(payload));
    ASSERT_TRUE(outcome.ok) << outcome.error_text();
    EXPECT_EQ(json_text::compact(outcome.value), R"({"project":"p","model":"none"})");
  }
  // A handler with no result answers null.
  ASSERT_TRUE(table.register_sync("frontend_mounted", [](CommandArgs&) -> CommandResult { return nullptr; }));
  // The integer 5 is accepted where an f64 is expected, and the unknown key extra is ignored.
  auto outcome = invoke_and_wait(table, "frontend_mounted", parse(R"({"elapsedMs":5,"extra":1})"));
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.value.is_null());
}

TEST(CommandTable, RegistrationRefusesUnknownNamesAndWrongKinds) {
  CommandTable table;
  // Registration reports refusal through its result. The first name is not in the table; the other
  // two exist but are of the opposite kind, frontend_mounted being synchronous and sharing_create
  // asynchronous.
  EXPECT_FALSE(table.register_sync("foo", [](CommandArgs&) -> CommandResult { return nullptr; }));
  EXPECT_FALSE(
      table.register_async("frontend_mounted", [](CommandArgs&) -> CommandResult { return nullptr; }));
  EXPECT_FALSE(table.register_sync("sharing_create", [](CommandArgs&) -> CommandResult { return nullptr; }));
}

TEST(CommandTable, HandlerFailuresAndThrowsBecomeFailureTexts) {
  CommandTable table;
  // A returned failure keeps its own text, with both languages joined as "中文 (English)". A thrown
  // exception is caught and wrapped with the command's name.
  ASSERT_TRUE(table.register_async("remote_key", [](CommandArgs&) -> CommandResult {
    return std::unexpected(CommandFailure(error::localized("x.y", "中文", "English")));
  }));
  ASSERT_TRUE(table.register_async("remote_status",
                                   [](CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); }));
  EXPECT_EQ(invoke_and_wait(table, "remote_key", nullptr).error_text(), "中文 (English)");
  EXPECT_EQ(invoke_and_wait(table, "remote_status", nullptr).error_text(),
            "Command remote_status failed: boom");
}

// The default of 7 differs from the 9 used below, which shows which of two instances the table
// kept.
struct Counter {
  int value = 7;
};

TEST(CommandArgs, StatesAreFoundByTypeOrReportedAsNotManaged) {
  CommandTable table;
  ASSERT_TRUE(table.register_sync("take_tray_navigation", [](CommandArgs& args) -> CommandResult {
    // The state is looked up when the handler runs. That is why the same registration first fails
    // and then succeeds once a Counter has been added to the table.
    auto state = args.state<Counter>();
    if (!state) return std::unexpected(state.error());
    return (*state)->value;
  }));
  EXPECT_EQ(
      invoke_and_wait(table, "take_tray_navigation", nullptr).error_text(),
      "state not managed for field `state` on command `take_tray_navigation`. You must call `.manage()` "
      "before using this command");
  EXPECT_TRUE(table.states().manage(std::make_shared<Counter>()));
  // There is one state per type: a second Counter is refused and the first stays, so the final
  // reply is 7 and not 9.
  EXPECT_FALSE(table.states().manage(std::make_shared<Counter>(Counter{9})));
  auto outcome = invoke_and_wait(table, "take_tray_navigation", nullptr);
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value.as_int64(), 7);
}

TEST(CommandTable, DeferredHandlersReplyOnceEvenWhenTheyThrow) {
  CommandTable table;
  ASSERT_TRUE(table.register_async_deferred("remote_start", [](CommandArgs, Responder reply) {
    // The reply goes out before the throw, so the caller already has its outcome. The later
    // exception must neither replace it nor escape.
    reply(CommandOutcome{true, boost::json::value("first")});
    throw std::runtime_error("late");
  }));
  auto outcome = invoke_and_wait(table, "remote_start", nullptr);
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value.as_string(), "first");
}

}  // namespace
}  // namespace larkspan::commands
