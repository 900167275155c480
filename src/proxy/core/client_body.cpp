#include "proxy/core/client_body.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>

#include "base/support/json_arena.hpp"
#include "base/support/json_read.hpp"
#include "proxy/core/body_tree_reader.hpp"

namespace larkspan::proxy {

ProxyResult<boost::json::value> parse_body_tree(std::string_view bytes) {
  // The request's nodes come from one arena: no allocation per node, and one release.
  return parse_body_tree(bytes, json_arena::make(bytes.size() + bytes.size() / 2 + 4096));
}

ProxyResult<boost::json::value> parse_body_tree(std::string_view bytes, boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  auto value = json_read::parse(bytes, ec, std::move(storage));
  if (ec)
    return error::fail(
        ProxyError::invalid_request(fmt::format("Failed to parse request body: {}", ec.message())));
  return value;
}

ClientBody::ClientBody(RequestBytesPtr bytes, std::shared_ptr<const boost::json::value> tree)
    : bytes_(std::move(bytes)), tree_(std::move(tree)) {
  if (bytes_ && bytes_->facts && !bytes_->repeated_keys) facts_ = &*bytes_->facts;
  if (tree_) built_.store(true, std::memory_order_release);
}

namespace {

/// The facts reader is built for SSE 4.2 and carry-less multiplication on x86-64.
bool facts_reader_runs_here() {
#if defined(__x86_64__)
  static const bool runs = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return runs;
#else
  return true;
#endif
}

}  // namespace

ProxyResult<ClientBodyPtr> ClientBody::read(std::string text) {
  std::optional<RequestFacts> facts;
  if (facts_reader_runs_here()) facts = read_request_facts(text.data(), text.size(), text.capacity());
  if (facts) {
    const bool repeated = facts->repeated_keys;
    auto bytes =
        std::make_shared<const RequestBytes>(RequestBytes{std::move(text), repeated, std::move(facts)});
    return std::make_shared<const ClientBody>(std::move(bytes), nullptr);
  }
  // The tree parser's verdict stands: its error text, or a tree without facts.
  auto tree = parse_body_tree(text);
  if (!tree) return error::fail(std::move(tree.error()));
  auto shared = std::make_shared<const boost::json::value>(std::move(*tree));
  return of_tree(std::move(shared), keep_request_bytes(std::move(text), *shared));
}

ClientBodyPtr ClientBody::of_tree(std::shared_ptr<const boost::json::value> tree, RequestBytesPtr bytes) {
  return std::make_shared<const ClientBody>(std::move(bytes), std::move(tree));
}

namespace {

/// The facts reader took a text the tree parser refuses: the body reads as null.
boost::json::value parsed_or_null(ProxyResult<boost::json::value> parsed) {
  if (parsed) return std::move(*parsed);
  spdlog::error("[Codex] request body read but not parsed: {}", parsed.error().display());
  return boost::json::value();
}

/// The tree of the client's bytes in `storage`: read by simdjson where the facts reader runs
/// (the same tree, a fraction of the time), else by the Boost.JSON parser, whose verdict stands.
boost::json::value tree_of_bytes(const RequestBytes& bytes, boost::json::storage_ptr storage) {
  if (facts_reader_runs_here()) {
    if (auto tree = read_body_tree(bytes.text.data(), bytes.text.size(), bytes.text.capacity(), storage))
      return std::move(*tree);
  }
  return parsed_or_null(parse_body_tree(bytes.text, std::move(storage)));
}

}  // namespace

boost::json::value ClientBody::tree_in(boost::json::storage_ptr storage) const {
  if (built_.load(std::memory_order_acquire) || !bytes_)
    return boost::json::value(tree(), std::move(storage));
  return tree_of_bytes(*bytes_, std::move(storage));
}

const std::shared_ptr<const boost::json::value>& ClientBody::shared_tree() const {
  if (built_.load(std::memory_order_acquire)) return tree_;
  std::call_once(parse_once_, [this] {
    if (!bytes_) {
      tree_ = std::make_shared<const boost::json::value>();
    } else {
      const std::size_t size = bytes_->text.size();
      tree_ = std::make_shared<const boost::json::value>(
          tree_of_bytes(*bytes_, json_arena::make(size + size / 2 + 4096)));
    }
    built_.store(true, std::memory_order_release);
  });
  return tree_;
}

}  // namespace larkspan::proxy
