// The body one upstream attempt shapes, copied on the first change: the steps read
// the client's body (shared read-only by every attempt of the request: its facts, and its
// tree once a step asks for one) and ask for a body of their own only when they change
// something, so an attempt whose steps change nothing neither builds nor copies a tree.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "proxy/core/client_body.hpp"

namespace larkspan::proxy::upstream {

class ShapedBody {
 public:
  /// Where the attempt's own copy goes: an arena that goes with the attempt, or (a body a
  /// converter takes apart) an arena of its own, parsed from the client's bytes while no step
  /// asked for the shared tree; a converter copies what it keeps out of it.
  enum class CopyInto { Arena, ConversionArena };

  ShapedBody() = default;
  /// Reads `source` (none: a null body) until the first `edit`.
  ShapedBody(ClientBodyPtr source, CopyInto copy_into);
  ShapedBody(std::shared_ptr<const boost::json::value> source, CopyInto copy_into);

  ShapedBody(const ShapedBody&) = delete;
  ShapedBody& operator=(const ShapedBody&) = delete;

  /// The body as shaped so far (the client's tree is built by the first call before any edit).
  const boost::json::value& view() const { return owned_ || !source_ ? own_ : source_->tree(); }

  /// The client body's facts while no step changed the body and they stand for it (else none):
  /// a step asks them first and asks for `view` only when they cannot answer.
  const RequestFacts* facts() const { return owned_ || !source_ ? nullptr : source_->facts(); }
  /// The body's "model" when it is a string (from the facts while they stand for the body).
  std::optional<std::string_view> model() const;
  /// The client's body, while no step changed it (else none).
  const ClientBody* client() const { return owned_ ? nullptr : source_.get(); }

  /// The body to change in place: the first call copies the source. A step calls this only
  /// when it is about to change the body, which is how it tells that it changed something.
  boost::json::value& edit();

  /// Puts a whole new body in place of the shaped one (a converted dialect's body).
  void replace(boost::json::value&& body) noexcept;

  /// True once a step asked to change the body (it may still equal the source).
  bool edited() const { return owned_; }

  /// The shaped body in `storage`: moved out when it is already there, else copied.
  boost::json::value take(boost::json::storage_ptr storage);
  /// The attempt's own body (made by `edit` when no step made it) moved out as it is, storage
  /// included; the body reads as null afterwards.
  boost::json::value take_own();

  /// Frees the attempt's own copy (its storage too); the body reads as null afterwards.
  void release() noexcept;

 private:
  ClientBodyPtr source_;
  CopyInto copy_into_ = CopyInto::Arena;
  bool owned_ = false;
  boost::json::value own_;
};

}  // namespace larkspan::proxy::upstream
