// What the request-facts reader found in the parts of a body that a client sends again with
// every turn (its tools, the earlier items of its input), kept by their exact bytes so the next
// body that holds the same bytes takes the answer instead of reading them again. Used by the
// facts reader only, one memo per thread; bounded in bytes and entries. Never answers for bytes
// it did not compare whole, and never logs a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspan::proxy {

/// Where a part sits in the body: the same bytes read in another place may say other things.
enum class RequestPartKind : std::uint8_t {
  InputItem,  // an object in the top-level "input" array
  Tools,      // the top-level "tools" array
};

/// What one part adds to the body's facts.
struct RequestPartFacts {
  bool repeated_keys = false;
  bool private_params = false;
  /// Something in the part the upstream keeps between requests (the request is not stateless).
  bool stateful = false;
  bool compaction_content = false;
  bool compaction_trigger = false;
  bool tool_output_without_call_id = false;
  /// Tools: each one plain.
  bool plain_tools = true;
  /// Input item: the texts of a user message, in order.
  std::vector<std::string> user_texts;
};

class RequestPartMemo {
 public:
  struct Limits {
    std::size_t bytes = 2 * 1024 * 1024;     // the parts' bytes kept at most
    std::size_t entries = 1024;              // parts kept at most
    std::size_t smallest_part = 64;          // a smaller part is cheaper read than compared
    std::size_t largest_part = 1024 * 1024;  // a larger one (a big image) is read each time
  };
  RequestPartMemo() : RequestPartMemo(Limits{}) {}
  explicit RequestPartMemo(Limits limits) : limits_(limits) {}

  /// The memo of the calling thread.
  static RequestPartMemo& of_this_thread();

  /// Starts the reading of a new body: what it uses is not given up for what it keeps.
  void begin_body() { ++body_; }
  /// The facts kept for exactly these bytes in this place, or none.
  const RequestPartFacts* find(RequestPartKind kind, std::string_view bytes);
  /// Keeps the facts of these bytes when there is room (making room from parts the current body
  /// did not use; `facts` is moved from then); the facts as kept, or `facts` itself when not
  /// kept. Valid until the next call.
  const RequestPartFacts& keep(RequestPartKind kind, std::string_view bytes, RequestPartFacts& facts);

  std::size_t kept_bytes() const { return bytes_; }
  std::size_t kept_parts() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t key = 0;
    RequestPartKind kind{};
    std::string bytes;
    RequestPartFacts facts;
    std::uint64_t used_in_body = 0;
  };
  using Recency = std::list<Entry>;
  static std::uint64_t key_of(RequestPartKind kind, std::string_view bytes);
  bool make_room(std::size_t size);

  Limits limits_;
  Recency recency_;  // the part used last first: the one to give up is at the back
  std::unordered_multimap<std::uint64_t, Recency::iterator> entries_;  // by a key of sampled bytes
  std::size_t bytes_ = 0;
  std::uint64_t body_ = 0;
};

}  // namespace larkspan::proxy
