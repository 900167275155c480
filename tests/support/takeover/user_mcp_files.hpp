// Codex configuration files of a user's with MCP servers in every form TOML allows: tables,
// dotted keys, inline tables, with comments, mixed, and a last table without a final line
// feed. Each comes with the user's lines that no edit of the program's own entries may touch.
#pragma once

#include <string_view>
#include <vector>

namespace larkspan::testing {

struct UserMcpFile {
  std::string_view label;
  std::string_view text;
  /// Pieces of the text that stay exactly as written while the program adds and removes its own
  /// entries around them.
  std::vector<std::string_view> kept;
};

inline const std::vector<UserMcpFile>& user_mcp_files() {
  static const std::vector<UserMcpFile> files = {
      {"tables with comments",
       "model = \"m\"\n# my servers\n[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\n"
       "args = [\"--stdio\"]\n\n[mcp_servers.web]\nurl = \"https://mcp.example.com/mcp\"\n",
       {"[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\nargs = [\"--stdio\"]\n",
        "[mcp_servers.web]\nurl = \"https://mcp.example.com/mcp\"\n"}},
      {"dotted keys",
       "model = \"m\"\nmcp_servers.docs.command = \"docs-mcp\"  # keep this\n"
       "mcp_servers.docs.args = [\"--stdio\"]\n",
       {"mcp_servers.docs.command = \"docs-mcp\"  # keep this\nmcp_servers.docs.args = [\"--stdio\"]\n"}},
      {"one inline table",
       "model = \"m\"\nmcp_servers = { docs = { command = \"docs-mcp\" } }  # keep this\n",
       {"mcp_servers = { docs = { command = \"docs-mcp\" }", "}  # keep this\n"}},
      {"inline tables in a table",
       "model = \"m\"\n\n[mcp_servers]\ndocs = { command = \"docs-mcp\" }  # keep this\n"
       "web = { url = \"https://mcp.example.com/mcp\" }\n",
       {"[mcp_servers]\ndocs = { command = \"docs-mcp\" }  # keep this\n"
        "web = { url = \"https://mcp.example.com/mcp\" }\n"}},
      {"a dotted key beside a table",
       "model = \"mock-model\"\nmodel_provider = \"custom\"\nmcp_servers.a = { command = \"a\" }\n\n"
       "[model_providers.custom]\nname = \"Relay\"\nbase_url = \"https://relay.example.com/v1\"\n"
       "wire_api = \"responses\"\n\n[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\n",
       {"mcp_servers.a = { command = \"a\" }\n",
        "[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\n"}},
      {"a last server table without a final line feed",
       "model = \"m\"\n[mcp_servers.docs]\ncommand = \"docs-mcp\"  # keep\nargs = [\"--stdio\"]",
       {"[mcp_servers.docs]\ncommand = \"docs-mcp\"  # keep\nargs = [\"--stdio\"]"}},
      {"a last project table without a final line feed",
       "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n\n[projects.\"/work/a\"]\n"
       "trust_level = \"trusted\"  # mine",
       {"[mcp_servers.docs]\ncommand = \"docs-mcp\"\n",
        "[projects.\"/work/a\"]\ntrust_level = \"trusted\"  # mine"}},
  };
  return files;
}

}  // namespace larkspan::testing
