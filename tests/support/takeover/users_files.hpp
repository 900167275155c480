// Real-looking config.toml files of Codex users, for the takeover's tests: each names its own
// provider, which the takeover points at the proxy.
#pragma once

#include <string_view>

namespace larkspan::testing::in_place {

// One case: a label and the complete text of a config.toml. Neither member owns its characters.
// The entries below point at string literals, which live as long as the program, so the arrays can
// be constexpr and a copied entry stays valid. An entry built over a temporary std::string would
// be left dangling.
struct UsersFile {
  // Letters only, and different in each entry of both arrays, so it also fits where GoogleTest
  // wants the name of a parameterized case, which allows no spaces and no repeats.
  const char* name;
  // The exact bytes of the file, so line ends, tabs, a leading byte order mark and a missing last
  // line feed are part of the case. Write and compare it without line end translation: turning
  // \r\n into \n would make WindowsLineEnds an ordinary file. The length is found from the
  // terminating null, so a text with a null byte inside would be cut short there.
  std::string_view text;
};

// Each entry has approval_policy at the root, a custom provider table with the same name and
// base_url, and a closing [tui] table with notifications; kMoreFiles doesn't keep to this. The
// layout around them varies, which defeats plain text searches: in
// ReservedTablesBeforeTheCurrentOne the first base_url belongs to the openai table and the custom
// one comes fourth, and "[ model_providers.custom ]" doesn't match the header without spaces. In
// WithoutFinalLineFeed, text appended with no line feed first would join "notifications = true"
// and break the TOML. The last two entries have no wire_api, so don't count on that key.
inline constexpr UsersFile kFiles[] = {
    {"Plain",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"on-request\"\nsandbox_mode = "
     "\"workspace-write\"\n\n[model_providers.custom]\nname = \"Mock\"\nbase_url = "
     "\"https://mock.example/v1\"\n"
     "wire_api = \"responses\"\n\n[tui]\nnotifications = true\n"},
    {"CommentsInsideTheCurrentTable",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"never\"\n\n"
     "[model_providers.custom] # my gateway\n# first line inside\nname = \"Mock\"\n# the gateway's address\n"
     "base_url = \"https://mock.example/v1\"\nwire_api = \"responses\"\n\n[tui]\nnotifications = true\n"},
    {"RootDottedKeyAndSingleQuotes",
     "model_provider = 'custom'\nmodel = 'gpt-5.5'\nfeatures.web_search_request = true\napproval_policy = "
     "'on-request'\n\n[model_providers.custom]\nname = 'Mock'\nbase_url = 'https://mock.example/v1'\n"
     "wire_api = 'responses'\n\n[tui]\nnotifications = true\n"},
    {"SpacedHeaderAndTabs",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"on-request\"\n\n"
     "[ model_providers.custom ]\n\tname = \"Mock\"\n\n\tbase_url = \"https://mock.example/v1\"\n\twire_api "
     "= "
     "\"responses\"\n\n[tui]\nnotifications = true\n"},
    {"ReservedTablesBeforeTheCurrentOne",
     "# providers I use\nmodel_provider = \"custom\"\nmodel = \"gpt-5.5\"\nmodel_reasoning_effort = "
     "\"high\"\n"
     "approval_policy = \"on-request\"\n\n# OpenAI through the company\n[model_providers.openai]\nname = "
     "\"Corp\"\nbase_url = \"https://corp.example.com/v1\"\n\n[model_providers.ollama]\nname = \"local\"\n"
     "base_url = \"http://localhost:11434/v1\"\n\n[model_providers.lmstudio]\nbase_url = "
     "\"http://localhost:1234/v1\"\n\n# the one in use\n[model_providers.custom]\nname = "
     "\"Mock\"\n\nbase_url = "
     "\"https://mock.example/v1\"\n\nwire_api = \"responses\"\n\n[tui]\nnotifications = true\n"},
    {"ProjectsMcpProfilesAndArrays",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"on-request\"\nnotify = [\n  "
     "\"notify-send\",\n  \"Codex\",\n]\n\n[model_providers.custom]\nname = \"Mock\"\nbase_url = "
     "\"https://mock.example/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 4\n\n[mcp_servers.docs]\n"
     "command = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n[mcp_servers.docs.env]\nDOCS_TOKEN = \"t\"\n\n"
     "[profiles.fast]\nmodel = \"gpt-5.5-mini\"\n\n[[skills.config]]\npath = \"/home/u/skills/a\"\nenabled = "
     "true\n\n[projects.\"/home/u/work/app\"]\ntrust_level = \"trusted\"\n\n[projects.\"/home/u/work/lib\"]\n"
     "trust_level = \"untrusted\"\n\n[tui]\nnotifications = [\"agent-turn-complete\"]\n"},
    {"WithoutFinalLineFeed",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"on-request\"\n"
     "[model_providers.custom]\nname = \"Mock\"\nbase_url = \"https://mock.example/v1\"\n[tui]\n"
     "notifications = true"},
    {"WindowsLineEnds",
     "model_provider = \"custom\"\r\nmodel = \"gpt-5.5\"\r\napproval_policy = \"on-request\"\r\n\r\n"
     "[model_providers.custom]\r\nname = \"Mock\"\r\nbase_url = \"https://mock.example/v1\"\r\n\r\n[tui]\r\n"
     "notifications = true\r\n"},
};

/// Further files of the kinds users keep: each still names "custom" as its provider.
inline constexpr UsersFile kMoreFiles[] = {
    {"RepeatedCommentsAndIndentation",
     "# ----\nmodel_provider = \"custom\"\nmodel = \"gpt-5.5\"\napproval_policy = \"on-request\"\n\n# ----\n"
     "[model_providers.custom]\n  name = \"Mock\"\n  base_url = \"https://mock.example/v1\"  # gateway\n"
     "  wire_api = \"responses\"\n\n# ----\n[tui]\n  notifications = true\n\n# ----\n[history]\n"
     "  persistence = \"save-all\"\n"},
    {"ByteOrderMarkAndLiteralStrings",
     "\xEF\xBB\xBFmodel_provider = 'custom'\nmodel = 'gpt-5.5'\nnotify = ['notify-send', 'Codex']\n\n"
     "[model_providers.custom]\nname = 'Mock'\nbase_url = 'https://mock.example/v1'\n"
     "http_headers = { \"X-Team\" = 'core', X-Env = \"dev\" }\n\n[shell_environment_policy]\ninherit = "
     "'core'\nset = { PATH = '/usr/bin' }\n"},
    {"TheUsersOwnProviderBesideArraysOfTables",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\n\n[model_providers.custom]\nname = \"Mock\"\n"
     "base_url = \"https://mock.example/v1\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = "
     "\"https://mine.example/v1\"\nenv_key = \"MINE_KEY\"\n\n[[skills.config]]\npath = \"/home/u/s/a\"\n"
     "enabled = true\n\n[[skills.config]]\npath = \"/home/u/s/b\"\nenabled = "
     "false\n\n[sandbox_workspace_write]\n"
     "network_access = true\n"},
    {"CrlfWithoutFinalLineFeed",
     "model_provider = \"custom\"\r\nmodel = \"gpt-5.5\"\r\n# mine\r\n[model_providers.custom]\r\nname = "
     "\"Mock\"\r\nbase_url = \"https://mock.example/v1\"\r\n\r\n[projects.\"/home/u/a\"]\r\ntrust_level = "
     "\"trusted\""},
};

}  // namespace larkspan::testing::in_place
