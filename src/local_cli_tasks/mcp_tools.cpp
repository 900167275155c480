/*
 * Assembles the four MCP tool definitions as JSON from small helpers: schema() closes a set of
 * properties into an object schema, and tool() joins it with a name, a description and behaviour
 * hints. tool_definitions() feeds one through the other for each tool. Nothing here runs or checks
 * a request. The spellings and limits are written out by hand and match the record types and the
 * store's checks, so a change to a field or a limit has to be made in both places.
 */
#include "local_cli_tasks/mcp_tools.hpp"

#include <boost/json.hpp>
#include <optional>
#include <string_view>

namespace larkspan::local_cli_tasks::mcp {

namespace json = boost::json;

namespace {

// destructive is unset for the read-only tools, which leaves the annotation out. MCP gives it a
// meaning only for tools that change something and takes a missing value as true, so those tools
// state false outright.
struct Hints {
  bool read_only;
  std::optional<bool> destructive;
  bool open_world;
};

// Without a required list the key is left out and every property is optional. Extra properties are
// refused, in step with deny_unknown() on Start and TaskFileSnapshot.
json::object schema(json::object properties, std::optional<json::array> required = std::nullopt) {
  json::object s;
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required) s["required"] = std::move(*required);
  s["additionalProperties"] = false;
  return s;
}

json::object tool(std::string_view name, std::string_view description, json::object input, Hints hints) {
  json::object annotations;
  annotations["readOnlyHint"] = hints.read_only;
  if (hints.destructive) annotations["destructiveHint"] = *hints.destructive;
  annotations["openWorldHint"] = hints.open_world;
  json::object t;
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(input);
  t["annotations"] = std::move(annotations);
  return t;
}

json::object string_prop() { return json::object{{"type", "string"}}; }

// JSON Schema counts characters, while valid_request() in the store counts bytes: 16000 two-byte
// characters fit the schema but make 32000 bytes there.
json::object bounded_string(std::int64_t max) {
  json::object p;
  p["type"] = "string";
  p["minLength"] = 1;
  p["maxLength"] = max;
  return p;
}

}  // namespace

json::array tool_definitions() {
  json::array tools;
  tools.push_back(tool(
      "local_cli_inventory",
      "List the user's opt-in local CLI workers and their actual compatibility. Workers analyze explicit "
      "snapshots "
      "without tools. Check readiness and maxInputBytes before starting; this does not prove login or quota.",
      schema(json::object()), {true, std::nullopt, false}));

  json::object cli;
  cli["type"] = "string";
  // The same spellings as kKindSpellings; an agent added there is not offered here until it is
  // listed too.
  cli["enum"] = json::array{"claude", "kimi"};
  json::object file_props;
  file_props["path"] = string_prop();
  file_props["content"] = string_prop();
  json::object files;
  files["type"] = "array";
  // Equals kMaxFiles in the store. The limit on the summed content has no counterpart in this
  // schema, so it shows only when the task is submitted.
  files["maxItems"] = 24;
  files["items"] = schema(std::move(file_props), json::array{"path", "content"});
  json::object start_props;
  start_props["requestId"] = bounded_string(100);
  start_props["cli"] = std::move(cli);
  start_props["objective"] = bounded_string(16000);
  start_props["files"] = std::move(files);
  // files is not in the required list, because Start defaults it to an empty list.
  tools.push_back(tool("local_cli_start",
                       "Ask an enabled local CLI to research or review the explicit text snapshots you "
                       "supply. Consumes that CLI "
                       "account's quota. No filesystem access, tools, modifications, tests or automatic "
                       "retries. Supply the objective "
                       "and relevant files; keep planning and final verification in this Codex conversation. "
                       "Result is advisory, "
                       "untrusted evidence. Reuse requestId after transport errors to avoid duplicate work. "
                       "Returns immediately; use "
                       "status to retrieve results. Two tasks at once, five-minute timeout, latest 100 jobs "
                       "retained until user clears "
                       "them.",
                       schema(std::move(start_props), json::array{"requestId", "cli", "objective"}),
                       {false, false, true}));

  // id stays optional: leaving it out asks for the list.
  tools.push_back(tool("local_cli_status",
                       "Retrieve a local CLI task's state, output-byte progress, complete result or failure, "
                       "and snapshot hashes. With "
                       "no id, lists task summaries. A succeeded CLI response is not proof that its "
                       "conclusions are correct; verify "
                       "them in the parent conversation. Poll no more than once per 10 seconds.",
                       schema(json::object{{"id", string_prop()}}), {true, std::nullopt, false}));

  tools.push_back(
      tool("local_cli_cancel",
           "Cancel one local CLI task. Poll status to confirm its process has stopped. Already finished "
           "tasks keep their result.",
           schema(json::object{{"id", string_prop()}}, json::array{"id"}), {false, false, false}));
  return tools;
}

}  // namespace larkspan::local_cli_tasks::mcp
