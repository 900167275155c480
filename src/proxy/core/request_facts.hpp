// The facts of a client's JSON request that routing, the logs, the session and turn identity
// and each shaping step's "does this step apply" question read, taken in one pass over the
// client's bytes without building a tree. Read by the request intake; the steps ask them
// before they ask for a tree. Never logs a body; never stands for a text it could not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy {

/// Bytes a body buffer keeps free after its text so the reader can read it in place.
inline constexpr std::size_t kRequestTextPadding = 64;

struct RequestFacts {
  /// The body is a JSON object (anything else has none of the facts below).
  bool object = false;
  /// Some object repeats a key: a tree keeps the last value alone, so these facts (which saw
  /// every value) do not stand for the tree, and the bytes never stand for a shaped body.
  bool repeated_keys = false;

  // Top-level members, each when it has the type its readers take.
  std::optional<std::string> model;             // "model", a string
  std::optional<bool> stream;                   // "stream", a boolean
  std::optional<std::string> prompt_cache_key;  // "prompt_cache_key", a string
  /// "metadata" is an object, with these of its members that are strings.
  struct Metadata {
    std::optional<std::string> user_id, session_id, thread_id, conversation_id;
  };
  std::optional<Metadata> metadata;

  // The user messages of an "input" array, as the access log reads them.
  std::optional<std::string> prompt_cwd;         // the first non-blank <cwd>...</cwd> of a user text
  std::optional<std::string> first_user_prompt;  // the first user text that is not blank or a preamble
  std::optional<std::string> last_user_prompt;   // the last such text

  /// A member whose name starts with "_" somewhere the private-parameter filter removes it.
  bool private_params = false;
  /// The last item of an "input" array is an object of type "compaction_trigger".
  bool compaction_trigger = false;
  /// An item of an "input" array of type "compaction" carries a string "encrypted_content".
  bool compaction_content = false;
  /// A tool result in an "input" array ("function_call_output" or "custom_tool_call_output")
  /// without a non-blank string "call_id": the call-output guard changes or refuses the body.
  bool tool_output_without_call_id = false;
  /// The body asks for nothing the upstream keeps between requests (store false, no previous
  /// response, conversation or background run, no stored item in "input", plain tools only).
  bool stateless = false;
};

/// Reads the facts of `text`, whose buffer has at least `kRequestTextPadding` bytes of room after
/// its end (`capacity`; less: the text is copied once into a padded buffer). None when the text
/// is not JSON this reader takes (or nests deeper than it follows): the tree parser's verdict
/// stands then.
std::optional<RequestFacts> read_request_facts(const char* text, std::size_t size, std::size_t capacity);

/// A user text that is an instructions preamble Codex sends (AGENTS.md, or one whole tagged block).
bool is_instructions_preamble(std::string_view text);

}  // namespace larkspan::proxy
