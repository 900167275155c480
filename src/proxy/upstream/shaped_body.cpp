#include "proxy/upstream/shaped_body.hpp"

#include "base/support/json_arena.hpp"

namespace larkspan::proxy::upstream {

namespace json = boost::json;

namespace {

/// The first block of an attempt's arena; later ones grow as the body needs.
constexpr std::size_t kAttemptArenaBlock = 64 * 1024;

}  // namespace

ShapedBody::ShapedBody(ClientBodyPtr source, CopyInto copy_into)
    : source_(std::move(source)), copy_into_(copy_into) {}

ShapedBody::ShapedBody(std::shared_ptr<const json::value> source, CopyInto copy_into)
    : source_(source ? ClientBody::of_tree(std::move(source)) : nullptr), copy_into_(copy_into) {}

std::optional<std::string_view> ShapedBody::model() const {
  if (const auto* f = facts()) return f->model ? std::optional<std::string_view>(*f->model) : std::nullopt;
  const auto* o = view().if_object();
  const auto* m = o ? o->if_contains("model") : nullptr;
  return m && m->is_string() ? std::optional<std::string_view>(m->get_string()) : std::nullopt;
}

json::value& ShapedBody::edit() {
  if (!owned_) {
    owned_ = true;
    if (source_ && copy_into_ == CopyInto::ConversionArena) {
      // A converter takes this body apart: its own tree straight from the client's bytes
      // when no step asked for the shared one yet.
      const std::size_t size = source_->bytes() ? source_->bytes()->text.size() : 0;
      json_arena::replace(own_, source_->tree_in(json_arena::make(size + size / 2 + 4096)));
    } else if (source_) {
      json_arena::replace(own_, json::value(source_->tree(), json_arena::make(kAttemptArenaBlock)));
    }
  }
  return own_;
}

void ShapedBody::replace(json::value&& body) noexcept {
  owned_ = true;
  json_arena::replace(own_, std::move(body));
}

json::value ShapedBody::take(json::storage_ptr storage) {
  if (owned_) return json::value(std::move(own_), std::move(storage));
  return json::value(view(), std::move(storage));
}

json::value ShapedBody::take_own() {
  edit();
  json::value out;
  json_arena::replace(out, std::move(own_));
  json_arena::replace(own_, json::value());
  return out;
}

void ShapedBody::release() noexcept {
  owned_ = true;
  source_.reset();
  json_arena::replace(own_, json::value());
}

}  // namespace larkspan::proxy::upstream
