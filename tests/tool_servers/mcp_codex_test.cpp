// The application's MCP servers projected into Codex's config.toml: the table of each
// transport, other members converted or left out, the marker, the user's tables left alone,
// removal of a disabled server, the old [mcp.servers] form, a broken mcp_servers, a missing
// Codex folder, and a file changed by another writer while the edit runs.
#include "codex/mcp_codex/mcp_codex.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/config_write/codex_config_write.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mcp_codex {
namespace {

namespace json = boost::json;
using testing::read_file;
using testing::write_file;

// The id doubles as the name, so tests compare against one string. Malformed JSON in the spec
// makes json::parse throw and fails the test. Passing codex = false gives a server that is known
// but switched off for Codex, which is how the tests ask for a removal.
app_config::McpServer server(std::string id, std::string_view spec, bool codex = true) {
  app_config::McpServer s;
  s.id = id;
  s.name = id;
  s.server = json::parse(spec);
  s.apps.codex = codex;
  return s;
}

// Keyed by the server's own id, the same id that names its [mcp_servers.<id>] table. A repeated id
// keeps the last server given.
record::Map<app_config::McpServer> list(std::initializer_list<app_config::McpServer> servers) {
  record::Map<app_config::McpServer> out;
  for (const auto& s : servers) out.insert_or_assign(s.id, s);
  return out;
}

// The members build on one another in declaration order: the temporary home first, then the folder
// path, then the file path. The constructor creates only the folder, because a missing folder
// would turn the projection into a no-op; config.toml does not exist until a test or the
// projection writes it.
struct CodexHome {
  testing::TempHome home;
  std::filesystem::path dir = home.path() / "codex";
  std::filesystem::path config = dir / "config.toml";
  CodexHome() { std::filesystem::create_directories(dir); }
  // Projects straight into the folder and returns the whole file, so callers can compare exact
  // bytes, blank lines and comments included. The check is an EXPECT because a gtest ASSERT cannot
  // be used in a function that returns a value.
  std::string project(std::initializer_list<app_config::McpServer> servers) {
    auto done = write_mcp_servers_at(dir, list(servers));
    EXPECT_TRUE(done) << done.error().display();
    return read_file(config);
  }
};

// The marker is the last of the table's own keys, yet stands before env and http_headers: in TOML,
// a key written after a sub-table's header would belong to that sub-table.
TEST(McpCodexEntries, EachTransportGetsItsTableWithTheMarkerLast) {
  // Values of the wrong type are dropped one by one: the 3 in args, N in env and X-N in headers
  // vanish while their neighbours stay. The cwd " /w " keeps its blanks. The number
  // 18446744073709551615 is above the largest signed 64-bit integer, so it is expected as the
  // float 1.8446744073709552e+19. A mixed array of plain values such as ["a", true] is kept, but
  // an empty array or one holding objects is not.
  const struct {
    const char* label;
    const char* spec;
    const char* table;
  } cases[] = {
      {"stdio keeps the string arguments", R"({"type":"stdio","command":"npx","args":["-y",3,"pkg"]})",
       "[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n_larkspan_managed = "
       "true\n"},
      {"type defaults to stdio; cwd and env kept", R"({"command":"srv","cwd":" /w ","env":{"A":"1","N":2}})",
       "[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"srv\"\ncwd = \" /w \"\n_larkspan_managed = true\n\n"
       "[mcp_servers.s.env]\nA = \"1\"\n"},
      {"http keeps the string headers",
       R"({"type":"http","url":"http://h/mcp","headers":{"X-A":"v","X-N":5}})",
       "[mcp_servers.s]\ntype = \"http\"\nurl = \"http://h/mcp\"\n_larkspan_managed = true\n\n"
       "[mcp_servers.s.http_headers]\nX-A = \"v\"\n"},
      {"other members converted, null and bad arrays left out",
       R"({"type":"sse","url":"http://h","timeout":30,"note":null,"ratio":0.5,"big":18446744073709551615,"empty":[],"nested":[{"a":1}],"tags":["a",true],"opts":{"k":"v"},"badobj":{"k":1}})",
       "[mcp_servers.s]\ntype = \"sse\"\nurl = \"http://h\"\ntimeout = 30\nratio = 0.5\nbig = "
       "1.8446744073709552e+19\n"
       "tags = [\"a\", true]\nopts = { k = \"v\" }\n_larkspan_managed = true\n"},
  };
  // One capture spans all the rows; the members named in the messages below all come from the last
  // row.
  testing::LogCapture log;
  for (const auto& c : cases) {
    // A fresh home for each row, so that no table from the row before is found in config.toml.
    CodexHome h;
    const auto text = h.project({server("s", c.spec)});
    EXPECT_EQ(text, c.table) << c.label;
  }
  // Each member left out says why; each written one is named without its value.
  for (const char* line :
       {"已转换扩展字段 'timeout'（值已省略）", "已转换自定义字段 'ratio'（值已省略）",
        "跳过字段 'note': TOML 不支持 null 值", "跳过字段 'empty': 不支持的数组类型（混合类型或嵌套结构）",
        "跳过字段 'nested': 不支持的数组类型（混合类型或嵌套结构）",
        "跳过字段 'badobj': 对象值包含非字符串类型，建议使用子表语法"}) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  }
  // Both URLs in the rows begin with this text, so one search shows that neither value reached the
  // log.
  EXPECT_FALSE(log.contains("http://h")) << log.text();
}

// An entry counts as the program's own only when its marker is the boolean true. A missing marker,
// false and the string "true" all leave the table to the user, even though its id equals that of a
// projected server.
TEST(McpCodexEntries, UserTablesStayByteForByte) {
  const char* user_tables[] = {
      "# mine\n[mcp_servers.s]\ncommand = \"mine\"   # keep\n",
      "[mcp_servers.s]\ncommand = \"mine\"\n_larkspan_managed = false\n",
      "[mcp_servers.s]\ncommand = \"mine\"\n_larkspan_managed = \"true\"\n",
  };
  for (const char* text : user_tables) {
    CodexHome h;
    write_file(h.config, text);
    testing::LogCapture log;
    // The spec asks for npx while the file says mine, so an overwrite would show in the text, as
    // would a lost comment.
    EXPECT_EQ(h.project({server("s", R"({"command":"npx"})")}), text);
    EXPECT_TRUE(log.contains("config.toml 的 [mcp_servers.s] 不是 Larkspan 投影的条目，保留用户内容，不覆盖"))
        << log.text();
    // The same file goes through the removal path. Its message differs from the one above, so the
    // shared capture can still tell the two paths apart.
    EXPECT_EQ(h.project({server("s", R"({"command":"npx"})", false)}), text) << "disabling leaves it too";
    EXPECT_TRUE(log.contains("config.toml 的 [mcp_servers.s] 不是 Larkspan 投影的条目，保留不删"))
        << log.text();
  }
}

// Beside the user's dotted keys the program's table is written again under its own header, and
// the user's entries keep their form and comments.
TEST(McpCodexEntries, TheManagedTableKeepsItsHeaderBesideTheUsersDottedKeys) {
  CodexHome h;
  const std::string users_dotted = "mcp_servers.a = { command = \"a\" }  # mine\n";
  const std::string users_table =
      "# docs\n[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\n";
  // The managed table stands between two user entries of different form, one an inline table under
  // a dotted key and one a commented header table, so a rewrite that reformats its neighbours on
  // either side would show.
  write_file(h.config,
             users_dotted +
                 "\n[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"old\"\n_larkspan_managed = true\n\n" +
                 users_table);
  EXPECT_EQ(h.project({server("s", R"({"command":"npx"})")}),
            users_dotted +
                "\n[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"npx\"\n_larkspan_managed = true\n\n" +
                users_table);
  // Removal takes the managed header, its keys and one of the two blank lines around it, leaving a
  // single blank line between the user's entries.
  EXPECT_EQ(h.project({server("s", R"({"command":"npx"})", false)}), users_dotted + "\n" + users_table);
}

TEST(McpCodexEntries, DisablingRemovesOnlyTheManagedTableAndThenWritesNothing) {
  CodexHome h;
  // The other server has no marker, so the removal below has to pass it by.
  write_file(h.config, "model = \"m\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
  const auto enabled = h.project({server("s", R"({"command":"npx"})")});
  EXPECT_NE(enabled.find("[mcp_servers.s]"), std::string::npos);
  const auto disabled = h.project({server("s", R"({"command":"npx"})", false)});
  // Enabling and then disabling gives back the starting text exactly, with no blank line left
  // over.
  EXPECT_EQ(disabled, "model = \"m\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
  const auto before = std::filesystem::last_write_time(h.config);
  // The server is already gone, so this projection has nothing to change; the modification time
  // read before it must stay the same.
  EXPECT_EQ(h.project({server("s", R"({"command":"npx"})", false)}), disabled);
  EXPECT_EQ(std::filesystem::last_write_time(h.config), before) << "unchanged text is not written";
}

TEST(McpCodexEntries, OldFormatMembersAndABrokenServersTable) {
  // The old-form entry of a server is cleaned up whether the server is enabled or not, while the
  // entry of an id that is not in the list stays. The two paths log different messages.
  for (bool enabled : {true, false}) {
    CodexHome h;
    write_file(h.config, "[mcp.servers.s]\ncommand = \"old\"\n\n[mcp.servers.keep]\ncommand = \"k\"\n");
    testing::LogCapture log;
    const auto text = h.project({server("s", R"({"command":"npx"})", enabled)});
    EXPECT_EQ(text.find("command = \"old\""), std::string::npos) << enabled;
    EXPECT_NE(text.find("[mcp.servers.keep]"), std::string::npos) << enabled;
    EXPECT_TRUE(log.contains(enabled ? "[MCP] 已从旧格式 [mcp.servers] 清理服务器 's'（其它条目保持不动）"
                                     : "已从错误的 MCP 格式 [mcp.servers] 中清理了服务器 's'"))
        << log.text();
  }
  CodexHome h;
  // A number stands where the table should be. Enabling resets it and writes the server, but
  // disabling has nothing to remove and leaves the value as it was.
  write_file(h.config, "mcp_servers = 5\n");
  testing::LogCapture log;
  EXPECT_EQ(h.project({server("s", R"({"command":"npx"})")}),
            "[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"npx\"\n_larkspan_managed = true\n");
  EXPECT_TRUE(log.contains("config.toml 的 mcp_servers 不是表，已重置为空表")) << log.text();
  // The projection above has already replaced the number, so it is put back for the disabling
  // case.
  write_file(h.config, "mcp_servers = 5\n");
  EXPECT_EQ(h.project({server("s", R"({"command":"npx"})", false)}), "mcp_servers = 5\n");
  EXPECT_TRUE(log.contains("config.toml 的 mcp_servers 不是表，无法删除服务器 's'")) << log.text();
}

// The folder is built by hand here because CodexHome would create it. The call reports success and
// does not create the folder on its own.
TEST(McpCodexEntries, AMissingCodexFolderIsLeftMissing) {
  testing::TempHome home;
  const auto dir = home.path() / "no-codex";
  EXPECT_TRUE(write_mcp_servers_at(dir, list({server("s", R"({"command":"npx"})")})));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Three attempts are made in all. Two outside changes use up the first two and the third succeeds;
// three changes spoil every attempt, and the call ends in a write conflict instead of overwriting.
TEST(McpCodexEntries, AnotherWritersChangeSurvivesTheRetries) {
  for (int changes : {2, 3}) {
    CodexHome h;
    write_file(h.config, "model = \"m\"\n");
    int left = changes;
    testing::LogCapture log;
    // The hook appends a line at the "pending" step of an attempt until the count runs out. The
    // count drops before the line is written, so the last edit is "# edit 0" in both rounds.
    codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
      if (step != "pending" || left == 0) return;
      --left;
      write_file(h.config, read_file(h.config) + "# edit " + std::to_string(left) + "\n");
    });
    auto done = write_mcp_servers_at(h.dir, list({server("s", R"({"command":"npx"})")}));
    // The hook holds references to locals of this loop round, so it is cleared before they go out
    // of scope.
    codex_config_write::detail::set_write_step_hook({});
    const auto text = read_file(h.config);
    // The last outside edit must be in the file whether the projection succeeded or gave up.
    EXPECT_NE(text.find("# edit 0"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("config.toml changed while it was being edited; retrying (1/3)")) << log.text();
    EXPECT_TRUE(log.contains("config.toml changed while it was being edited; retrying (2/3)")) << log.text();
    EXPECT_FALSE(log.contains("retrying (3/3)")) << log.text();
    if (changes == 2) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_NE(text.find("[mcp_servers.s]"), std::string::npos) << text;
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(codex_config_write::is_write_conflict(done.error())) << done.error().display();
    }
  }
}

}  // namespace
}  // namespace larkspan::mcp_codex
