// A client's JSON request body on its way through the proxy: the bytes as they came, the facts
// read from them, and the Boost.JSON tree, parsed from the bytes only when a step asks for it
// (once, then shared read-only by the forward and its attempts). Made by the request intake;
// read by the handlers, the forwarder and the upstream attempts. Never logged; the tree of a
// body is never changed in place (a step that changes the body copies it).
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/core/proxy_error.hpp"
#include "proxy/core/request_bytes.hpp"
#include "proxy/core/request_facts.hpp"

namespace larkspan::proxy {

class ClientBody;
using ClientBodyPtr = std::shared_ptr<const ClientBody>;

class ClientBody {
 public:
  /// Reads the facts of the client's bytes; a text that is not JSON is refused as the tree
  /// parser refuses it (InvalidRequest "Failed to parse request body: ..."). A text the facts
  /// reader does not take but the tree parser does is parsed at once and has no facts.
  static ProxyResult<ClientBodyPtr> read(std::string text);
  /// A body that is a tree already (a body the proxy made, or one a step changed), with the
  /// client's bytes when they are its text (their repeated-key answer is taken from the tree).
  static ClientBodyPtr of_tree(std::shared_ptr<const boost::json::value> tree,
                               RequestBytesPtr bytes = nullptr);

  /// The facts, while they stand for the body: read from its bytes, and no key repeated.
  const RequestFacts* facts() const { return facts_; }
  /// The client's bytes (none for a body the proxy made).
  const RequestBytesPtr& bytes() const { return bytes_; }
  /// The tree; the first call parses the bytes.
  const boost::json::value& tree() const { return *shared_tree(); }
  const std::shared_ptr<const boost::json::value>& shared_tree() const;
  bool tree_built() const { return built_.load(std::memory_order_acquire); }
  /// A tree of the body of its own in `storage`: parsed from the bytes straight into it
  /// while the shared tree is not built (one parse instead of a parse and a copy), else a
  /// copy of the shared tree. The shared tree is left as it was.
  boost::json::value tree_in(boost::json::storage_ptr storage) const;

  ClientBody(RequestBytesPtr bytes, std::shared_ptr<const boost::json::value> tree);

 private:
  RequestBytesPtr bytes_;
  const RequestFacts* facts_ = nullptr;
  mutable std::once_flag parse_once_;
  mutable std::atomic<bool> built_{false};
  mutable std::shared_ptr<const boost::json::value> tree_;
};

/// Parses a request body's text into a tree in an arena of its own (see json_arena); InvalidRequest
/// "Failed to parse request body: ..." otherwise.
ProxyResult<boost::json::value> parse_body_tree(std::string_view bytes);
/// The same, the nodes in `storage`.
ProxyResult<boost::json::value> parse_body_tree(std::string_view bytes, boost::json::storage_ptr storage);

}  // namespace larkspan::proxy
