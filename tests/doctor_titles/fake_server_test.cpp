// Project scope, project and thread lists, generation and apply against a scripted
// stand-in for the app-server (fake_title_server.py) that logs every request.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "doctor/titles/titles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::doctor::titles {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives the title functions against a child process that answers from a scenario file and logs
// the requests it gets. A test describes the answers per method, starts the child through start(),
// calls one of the functions and then compares both the result and the logged requests. The two
// files are found through environment variables that the fixture sets, so they belong to the
// temporary home of one test. The helpers further down build pages, threads, turns and a whole
// generation scenario, so that each test spells out only what differs.
class FakeServer : public ::testing::Test {
 protected:
  fs::path codex_home() const { return home.path() / ".codex"; }
  fs::path under(std::string_view name) const { return home.path() / name; }

  /// Starts the fake with the scenario (method -> answers).
  TitleRuntime start(const json::object& scenario) {
    // Written before the child starts, so the answers are in place whenever the child reads them.
    larkspan::testing::write_file(home.path() / "scenario.json", json::serialize(scenario));
    auto runtime = start_app_server_at(LK_FAKE_TITLE_SERVER, codex_home());
    EXPECT_TRUE(runtime) << runtime.error();
    return std::move(*runtime);
  }

  void global_state(const json::value& state) {
    larkspan::testing::write_file(codex_home() / ".codex-global-state.json", json::serialize(state));
  }

  /// The logged requests (method, params) in order.
  std::vector<json::value> requests() const {
    // The log has one JSON document per line and is read anew on each call. The result is a
    // snapshot: requests sent later do not show up in a list already taken.
    std::vector<json::value> out;
    std::istringstream lines(larkspan::testing::read_file(home.path() / "requests.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("method").as_string());
    return out;
  }

  // Legacy project ids are mapped per host, and this is the key for the home under test. A mapping
  // under another key, such as "local:/elsewhere", has to have no effect.
  std::string host_key() const { return "local:" + codex_home().string(); }

  // Has to be declared before the environment members, because their initializers build paths from
  // it.
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv scenario_env{"TITLE_SCENARIO", (home.path() / "scenario.json").string()};
  larkspan::testing::ScopedEnv requests_env{"TITLE_REQUESTS", (home.path() / "requests.log").string()};
  // The system's python first: a version manager's shim can take seconds to start each fake.
  larkspan::testing::ScopedEnv path_env{
      "PATH", std::string("/usr/bin:/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

// Wraps a single page in an outer array, since a scenario lists the successive answers of a
// method. The default null cursor marks the page as the last one.
json::array page(json::array data, json::value cursor = nullptr) {
  return json::array{json::object{{"data", std::move(data)}, {"nextCursor", std::move(cursor)}}};
}

TEST_F(FakeServer, ProjectsMergeLocalNamesAndMappedIds) {
  // Only legacy-a is mapped for this host. legacy-b belongs to another host's table and therefore
  // keeps its own id instead of becoming B. m3 names no title for B, and m4 is not even an object.
  global_state(json::object{{"app-server-project-id-by-legacy-project-id-by-host",
                             {{host_key(), {{"legacy-a", "A"}}}, {"local:/elsewhere", {{"legacy-b", "B"}}}}},
                            {"local-projects",
                             {{"legacy-a", {{"name", "Local A"}}},
                              {"m2", {{"id", "legacy-b"}}},
                              {"m3", {{"id", "B"}}},
                              {"m4", 5}}}});
  // The first answer points to a second page through c1, and the empty cursor of the second ends
  // the list just as null would. Hence exactly two requests below.
  auto runtime = start(json::object{
      {"project/list",
       json::array{json::object{{"data", json::array{json::object{{"id", "A"}, {"name", "a"}},
                                                     json::object{{"id", "A"}, {"name", "dup"}}}},
                                {"nextCursor", "c1"}},
                   json::object{{"data", json::array{json::object{
                                             {"id", "B"}, {"name", "b"}, {"roots", json::array{}}}}},
                                {"nextCursor", ""}}}}});
  auto projects = title_projects(runtime, codex_home());
  ASSERT_TRUE(projects) << projects.error();
  // The local name replaces that of the first A only; the duplicate stays as sent. B takes its id
  // as its name, because its local entry has none, and loses the server's "b". Local projects the
  // server did not list follow at the end, named by their id, or by their key in the case of m4.
  EXPECT_EQ(record::to_compact(*projects),
            R"([{"id":"A","name":"Local A"},{"id":"A","name":"dup"},{"id":"B","name":"B"},)"
            R"({"id":"legacy-b","name":"legacy-b"},{"id":"m4","name":"m4"}])");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::serialize(sent[0].at("params")), R"({"limit":100,"cursor":null})");
  EXPECT_EQ(json::serialize(sent[1].at("params")), R"({"limit":100,"cursor":"c1"})");
}

TEST_F(FakeServer, ProjectListFailures) {
  {
    // The cursor never changes, so following it would never reach an end; the repetition has to be
    // reported as a protocol error.
    auto runtime = start(json::object{{"project/list", page(json::array{}, "same")}});
    EXPECT_EQ(title_projects(runtime, codex_home()).error(), "doctor.titles.errors.protocol");
  }
  {
    // A project without a name makes the whole list fail instead of being left out.
    auto runtime = start(json::object{{"project/list", page(json::array{json::object{{"id", "A"}}})}});
    EXPECT_EQ(title_projects(runtime, codex_home()).error(), "doctor.titles.errors.protocol");
  }
  {
    auto runtime = start(json::object{{"project/list", json::array{json::object{{"data", nullptr}}}}});
    EXPECT_EQ(title_projects(runtime, codex_home()).error(), "doctor.titles.errors.protocol");
  }
  {
    auto runtime = start(json::object{{"project/list", page(json::array{})}});
    // Replaced after the child has started and still noticed, so the state is read during the
    // call. A broken state file gives the project error, not the protocol one.
    larkspan::testing::write_file(codex_home() / ".codex-global-state.json", "{not json");
    EXPECT_EQ(title_projects(runtime, codex_home()).error(), "doctor.titles.errors.project");
  }
  {
    auto runtime = start(json::object{
        {"project/list", json::array{json::object{{"error", {{"code", -1}, {"message", "down"}}}}}}});
    // The app-server client's own text of an error answer.
    EXPECT_EQ(title_projects(runtime, codex_home()).error(), "Native project/list failed (-1)");
  }
}

TEST_F(FakeServer, ScopeMembership) {
  // The folders and the link really exist, because case c5 works only if link/src is resolved to
  // work/src.
  fs::create_directories(under("work/src"));
  fs::create_directories(under("work/deep/x"));
  fs::create_symlink(under("work"), under("link"));
  // Both old1 and old2 stand for P. The local project reaches P through old1 and brings the root
  // "work"; the number in its root list does not make loading fail.
  global_state(json::object{
      {"app-server-project-id-by-legacy-project-id-by-host", {{host_key(), {{"old1", "P"}, {"old2", "P"}}}}},
      {"local-projects",
       {{"lp", {{"id", "old1"}, {"rootPaths", json::array{under("work").string(), "", 3}}}}}},
      {"thread-project-assignments",
       {{"t-assigned-old", {{"projectId", "old2"}}}, {"t-assigned-other", {{"projectId", "Q"}}}}}});
  // The server gives P the root "ignored", but the local root wins, as case c3 shows. Q owns a
  // folder inside P's root, which tests nested projects.
  auto runtime = start(json::object{
      {"project/list",
       page(json::array{
           json::object{{"id", "P"},
                        {"roots", json::array{json::object{{"path", under("ignored").string()}}}}},
           json::object{{"id", "Q"},
                        {"roots", json::array{json::object{{"path", under("work/deep").string()}}}}}})}});
  auto scope = load_project_scope(runtime, codex_home(), "P");
  ASSERT_TRUE(scope) << scope.error();
  struct Case {
    json::value thread;
    bool belongs;
  };
  // An assignment by thread id decides first, even against the thread's own projectId: old2 leads
  // to P, and Q rules the second thread out. Next comes projectId, so p2 stays with Q despite its
  // folder. Only then does the folder count, and the deepest root wins: work/deep/x goes to Q.
  // Whole path components are compared, so "workshop" is not inside "work". A thread with none of
  // the three belongs nowhere.
  const std::vector<Case> cases = {
      {json::object{{"id", "t-assigned-old"}, {"projectId", "Q"}}, true},
      {json::object{{"id", "t-assigned-other"}, {"projectId", "P"}}, false},
      {json::object{{"id", "p1"}, {"projectId", "old1"}}, true},
      {json::object{{"id", "p2"}, {"projectId", "Q"}, {"cwd", under("work").string()}}, false},
      {json::object{{"id", "c1"}, {"cwd", under("work/src").string()}}, true},
      {json::object{{"id", "c2"}, {"cwd", under("work/deep/x").string()}}, false},
      {json::object{{"id", "c3"}, {"cwd", under("ignored/x").string()}}, false},
      {json::object{{"id", "c4"}, {"cwd", under("workshop").string()}}, false},
      {json::object{{"id", "c5"}, {"cwd", under("link/src").string()}}, true},
      {json::object{{"id", "c6"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_in_scope(*scope, c.thread), c.belongs) << json::serialize(c.thread);

  EXPECT_EQ(load_project_scope(runtime, codex_home(), "").error(), "doctor.titles.errors.project");
}

// Leaves out the name, so a listed thread shows its preview as the title: "about a" for id a. The
// integer type matters, since a fractional updatedAt is refused.
json::object thread_json(std::string_view id, std::int64_t updated, std::string_view project = "P") {
  return json::object{{"id", id},
                      {"preview", std::string("about ") + std::string(id)},
                      {"updatedAt", updated},
                      {"projectId", project}};
}

TEST_F(FakeServer, ThreadPagesUntilAMatch) {
  // The project list is empty, yet P can be used: a thread's own projectId is enough to match it.
  // The first page holds only a thread of Q, which forces a second request.
  auto runtime = start(json::object{
      {"project/list", page(json::array{})},
      {"thread/list",
       json::array{json::object{{"data", json::array{thread_json("x", 1, "Q")}}, {"nextCursor", "c1"}},
                   json::object{{"data", json::array{thread_json("a", 5), thread_json("x2", 1, "Q"),
                                                     thread_json("a", 7)}},
                                {"nextCursor", "c2"}}}}});
  auto listed = title_threads(runtime, codex_home(), "P", "start");
  ASSERT_TRUE(listed) << listed.error();
  // The two entries for "a" become one with the newer time, 7, and x2 is dropped as a thread of Q.
  // The cursor c2 goes back to the caller and is not followed, because a match was found.
  EXPECT_EQ(record::to_compact(*listed),
            R"({"threads":[{"id":"a","title":"about a","name":null,"updatedAt":7}],"nextCursor":"c2"})");
  const auto sent = requests();
  // One project/list and two thread/list requests. The caller's cursor "start" goes out with the
  // first of the two, and the server's c1 with the second.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::serialize(sent[1].at("params")),
            R"({"limit":50,"cursor":"start","modelProviders":[],"sortKey":"updated_at","archived":false})");
  EXPECT_EQ(sent[2].at("params").at("cursor"), json::value("c1"));
}

TEST_F(FakeServer, ThreadListStopsAfterTenRequestsAndRefusesRepeatedCursors) {
  // Twelve pages without a match, two more than one call may fetch, so that the limit ends the
  // search and not a lack of answers.
  json::array answers;
  for (int i = 1; i <= 12; ++i)
    answers.push_back(json::object{{"data", json::array{thread_json("x", 1, "Q")}},
                                   {"nextCursor", "c" + std::to_string(i)}});
  {
    auto runtime = start(json::object{{"project/list", page(json::array{})}, {"thread/list", answers}});
    auto listed = title_threads(runtime, codex_home(), "P", std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    // Reaching the limit is not an error: the empty list comes with the cursor of the tenth page,
    // from which the caller can go on. The eleven logged requests are those ten and one
    // project/list.
    EXPECT_EQ(record::to_compact(*listed), R"({"threads":[],"nextCursor":"c10"})");
    EXPECT_EQ(requests().size(), 11u);
  }
  fs::remove(home.path() / "requests.log");
  {
    auto runtime = start(json::object{{"project/list", page(json::array{})},
                                      {"thread/list", page(json::array{thread_json("x", 1, "Q")}, "same")}});
    EXPECT_EQ(title_threads(runtime, codex_home(), "P", std::nullopt).error(),
              "doctor.titles.errors.protocol");
  }
  {
    // A malformed thread fails the whole list instead of being skipped silently.
    auto runtime = start(json::object{
        {"project/list", page(json::array{})},
        {"thread/list",
         page(json::array{json::object{{"id", "bad"}, {"projectId", "P"}, {"updatedAt", 1.5}}})}});
    EXPECT_EQ(title_threads(runtime, codex_home(), "P", std::nullopt).error(),
              "doctor.titles.errors.protocol");
  }
  {
    // Without a next cursor the search ends after one page, and an empty result is a success.
    auto runtime = start(json::object{{"project/list", page(json::array{})},
                                      {"thread/list", page(json::array{thread_json("x", 1, "Q")})}});
    auto last = title_threads(runtime, codex_home(), "P", std::nullopt);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(record::to_compact(*last), R"({"threads":[],"nextCursor":null})");
  }
}

// The number in the text makes each turn recognisable, so the prompt built later shows which turns
// were taken and in what order.
json::object turn(int n) {
  return json::object{
      {"id", "turn-" + std::to_string(n)},
      {"items", json::array{json::object{
                    {"type", "userMessage"},
                    {"content", json::array{json::object{{"type", "text"},
                                                         {"text", "question " + std::to_string(n)}}}}}}}};
}

// Both ends are included and the sign of step sets the direction: turns(30, 11, -1) gives twenty
// turns, newest first. The step must not be 0, or the loop would not advance.
json::array turns(int from, int to, int step) {
  json::array out;
  for (int n = from; step > 0 ? n <= to : n >= to; n += step) out.push_back(turn(n));
  return out;
}

/// A scenario for one generation: the thread "a" of project P, its turn pages, the model
/// list and the title turn's notifications.
json::object generation_scenario(json::array turn_pages, std::string_view reply) {
  // The ids "tt" and "tu" have to match the answers to thread/start and turn/start below, as they
  // tie the notifications to the title turn. The first one carries the reply, the second ends the
  // turn.
  json::array notes{
      json::object{{"method", "item/completed"},
                   {"params",
                    {{"threadId", "tt"},
                     {"turnId", "tu"},
                     {"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", reply}}}}}},
      json::object{{"method", "turn/completed"},
                   {"params", {{"threadId", "tt"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}}}};
  json::object thread = thread_json("a", 3);
  // The spaces are deliberate: the model has to be trimmed before it can match "gpt-x" in the
  // model list and be sent on.
  thread["model"] = " gpt-x ";
  return json::object{
      {"project/list", page(json::array{})},
      {"thread/read", json::array{json::object{{"thread", thread}}}},
      {"thread/turns/list", std::move(turn_pages)},
      {"model/list",
       page(json::array{json::object{
           {"model", "gpt-x"},
           {"supportedReasoningEfforts", json::array{json::object{{"reasoningEffort", "low"}}}}}})},
      {"thread/start", json::array{json::object{{"thread", {{"id", "tt"}}}}}},
      {"turn/start", json::array{json::object{{"turn", {{"id", "tu"}}}}}},
      {"notifications", std::move(notes)}};
}

GenerationRequest generation_request() {
  GenerationRequest request;
  request.project_id = "P";
  // Repeats the id, preview and time 3 of the scenario's thread, because generation compares this
  // snapshot with the thread it reads. The model stays unset, so the thread's own is used.
  request.source = {"a", "about a", std::nullopt, 3};
  request.format = TitleFormat::Action;
  request.language = "ja";
  return request;
}

// Returns the first match as a pointer into the given vector, or null. Keep the vector in a
// variable for as long as the pointer is used; a temporary would be gone after the statement.
const json::value* find_request(const std::vector<json::value>& sent, std::string_view method) {
  for (const auto& r : sent)
    if (r.at("method") == json::value(method)) return &r;
  return nullptr;
}

TEST_F(FakeServer, GenerationOfALongThreadIsSampled) {
  // The first request gets the oldest four turns, the second the newest twenty, newest first.
  // Turns 5 to 10 are in neither, which is why the result is marked as sampled.
  json::array pages{json::object{{"data", turns(1, 4, 1)}, {"nextCursor", "more"}},
                    json::object{{"data", turns(30, 11, -1)}, {"nextCursor", "older"}}};
  // Blanks surround both the JSON reply and the title inside it, and neither may reach the result.
  auto runtime = start(generation_scenario(std::move(pages), R"(  {"title":"  Fix login  "} )"));
  auto generated = generate_titles(runtime, codex_home(), generation_request());
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(*generated, (GeneratedTitle{"Fix login", true}));

  const auto sent = requests();
  // The thread and its project are checked before any turn is read, and the title thread starts
  // only once the discussion and the model are known.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"thread/read", "project/list", "thread/turns/list", "thread/turns/list",
                                      "model/list", "thread/start", "turn/start"}));
  EXPECT_EQ(json::serialize(sent[2].at("params")),
            R"({"threadId":"a","limit":4,"sortDirection":"asc","itemsView":"full"})");
  EXPECT_EQ(json::serialize(sent[3].at("params")),
            R"({"threadId":"a","limit":20,"sortDirection":"desc","itemsView":"full"})");
  const auto& start = find_request(sent, "thread/start")->at("params").as_object();
  // Boost.JSON objects keep the order of insertion, so this compares the order of the parameters
  // as well as their presence.
  std::vector<std::string> keys;
  for (const auto& m : start) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cwd", "ephemeral", "environments", "dynamicTools", "approvalPolicy",
                                      "sandbox", "baseInstructions", "developerInstructions", "model"}));
  EXPECT_EQ(start.at("model"), json::value("gpt-x"));
  EXPECT_EQ(
      start.at("developerInstructions"),
      json::value(
          "Write the title in Japanese. Action + object: start with a concrete verb, then what is being "
          "changed or investigated."));
  EXPECT_FALSE(fs::exists(std::string(start.at("cwd").as_string())));  // the working folder is gone
  const auto& turn_params = find_request(sent, "turn/start")->at("params");
  // The effort comes from the model list, where "low" is the one level offered for gpt-x.
  EXPECT_EQ(turn_params.at("effort"), json::value("low"));
  const std::string input(turn_params.at("input").at(0).at("text").as_string());
  std::string expected = "TITLE_DISCUSSION_DATA\n[";
  // The prompt runs from old to new: turns 1 to 4, then 11 to 30, so the second page has to be
  // reversed. Nothing in the text marks the gap.
  std::vector<int> order = {1, 2, 3, 4};
  for (int n = 11; n <= 30; ++n) order.push_back(n);
  for (std::size_t i = 0; i < order.size(); ++i)
    expected += (i ? "," : "") + std::string(R"({"role":"user","text":"question )") +
                std::to_string(order[i]) + "\"}";
  EXPECT_EQ(input, expected + "]");
}

TEST_F(FakeServer, GenerationCases) {
  struct Case {
    std::string name;
    json::array pages;
    std::string reply;
    std::optional<std::string> model;
    std::string expected;  // "=" + compact result, or the error
  };
  // With 22 turns the second page reaches back to turn 3, so 3 and 4 arrive twice, nothing is left
  // out and the result is not sampled, although the first page named a next cursor. In the line
  // feed case the reply contains the JSON escape, which becomes a real line feed only after
  // parsing. A model name of 201 characters is refused.
  const std::vector<Case> cases = {
      {"22 turns overlap: not sampled",
       {json::object{{"data", turns(1, 4, 1)}, {"nextCursor", "more"}},
        json::object{{"data", turns(22, 3, -1)}}},
       R"({"title":"T"})",
       std::nullopt,
       R"(={"title":"T","sampled":false})"},
      {"short thread",
       {json::object{{"data", turns(1, 3, 1)}}},
       R"({"title":"T"})",
       "  other-model  ",
       R"(={"title":"T","sampled":false})"},
      {"nothing to title",
       {json::object{
           {"data", json::array{json::object{{"id", "t"},
                                             {"items", json::array{json::object{{"type", "reasoning"}}}}}}}}},
       R"({"title":"T"})",
       std::nullopt,
       "doctor.titles.errors.empty"},
      {"not json",
       {json::object{{"data", turns(1, 1, 1)}}},
       "Title",
       std::nullopt,
       "doctor.titles.errors.invalidTitle"},
      {"no title",
       {json::object{{"data", turns(1, 1, 1)}}},
       R"({"name":"T"})",
       std::nullopt,
       "doctor.titles.errors.invalidTitle"},
      {"line feed in title",
       {json::object{{"data", turns(1, 1, 1)}}},
       R"({"title":"a\nb"})",
       std::nullopt,
       "doctor.titles.errors.invalidTitle"},
      {"bad model",
       {json::object{{"data", turns(1, 1, 1)}}},
       R"({"title":"T"})",
       std::string(201, 'm'),
       "doctor.titles.errors.model"},
      {"no turn data",
       {json::object{{"turns", json::array{}}}},
       R"({"title":"T"})",
       std::nullopt,
       "doctor.titles.errors.protocol"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty log, so the counts below cover that case alone. A missing
    // file is no error for fs::remove, which matters in the first round.
    fs::remove(home.path() / "requests.log");
    auto runtime = start(generation_scenario(c.pages, c.reply));
    auto request = generation_request();
    request.model = c.model;
    auto generated = generate_titles(runtime, codex_home(), request);
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(generated) << c.name << ": " << generated.error();
      EXPECT_EQ(record::to_compact(*generated), c.expected.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(generated) << c.name;
      EXPECT_EQ(generated.error(), c.expected) << c.name;
    }
    // Three turns and no next cursor mean that the thread is already complete, so the second
    // request for turns is left out. The requested model replaces the thread's and is trimmed; it
    // is not in the model list, so the effort is null.
    if (c.name == "short thread") {
      const auto sent = requests();
      const auto sent_methods = methods();
      EXPECT_EQ(std::count(sent_methods.begin(), sent_methods.end(), "thread/turns/list"), 1);
      const auto& start = find_request(sent, "thread/start")->at("params");
      EXPECT_EQ(start.at("model"), json::value("other-model"));
      EXPECT_TRUE(find_request(sent, "turn/start")->at("params").at("effort").is_null());
    }
  }
}

TEST_F(FakeServer, GenerationRefusesAChangedOrForeignThread) {
  auto scenario =
      generation_scenario(json::array{json::object{{"data", turns(1, 1, 1)}}}, R"({"title":"T"})");
  {
    auto runtime = start(scenario);
    auto request = generation_request();
    // The scenario's thread has the time 3, so a snapshot that says 2 counts as outdated.
    request.source.updated_at = 2;
    EXPECT_EQ(generate_titles(runtime, codex_home(), request).error(), "doctor.titles.errors.changed");
  }
  {
    auto runtime = start(scenario);
    auto request = generation_request();
    // The snapshot is right this time, but the thread belongs to P, which gives the project error
    // instead.
    request.project_id = "Q";
    EXPECT_EQ(generate_titles(runtime, codex_home(), request).error(), "doctor.titles.errors.project");
  }
}

TEST_F(FakeServer, ApplyChecksTheTitleBeforeTouchingTheThread) {
  json::object renamed = thread_json("a", 4);
  renamed["name"] = "New";
  // The two thread/read answers stand for the thread before and after the rename. The first has to
  // match the snapshot; the second supplies the result.
  auto runtime = start(json::object{{"project/list", page(json::array{})},
                                    {"thread/read", json::array{json::object{{"thread", thread_json("a", 3)}},
                                                                json::object{{"thread", renamed}}}},
                                    {"thread/name/set", json::array{json::object{}}}});
  const TitleThread source{"a", "about a", std::nullopt, 3};
  EXPECT_EQ(apply_title(runtime, codex_home(), "P", source, "   ").error(),
            "doctor.titles.errors.invalidTitle");
  // A blank title is refused before any request goes out. The log is still empty here, so starting
  // the child leaves no entry in it either.
  EXPECT_TRUE(methods().empty());
  auto applied = apply_title(runtime, codex_home(), "P", source, " New ");
  ASSERT_TRUE(applied) << applied.error();
  // Once a thread has a name, the name is its title too, in place of the preview. The time 4 comes
  // from the second read, not from the snapshot.
  EXPECT_EQ(*applied, (TitleThread{"a", "New", "New", 4}));
  const auto sent = requests();
  EXPECT_EQ(json::serialize(find_request(sent, "thread/name/set")->at("params")),
            R"({"threadId":"a","name":"New"})");
  // The snapshot no longer matches the thread: nothing is renamed.
  fs::remove(home.path() / "requests.log");
  // The snapshot still says 3 while the thread is now at 4, so even a valid title is refused.
  EXPECT_EQ(apply_title(runtime, codex_home(), "P", source, "Other").error(), "doctor.titles.errors.changed");
  const auto after = methods();
  EXPECT_EQ(std::count(after.begin(), after.end(), "thread/name/set"), 0);
}

}  // namespace
}  // namespace larkspan::doctor::titles
