#include "proxy/upstream/upstream_body.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace larkspan::proxy::upstream {
namespace asio = boost::asio;

namespace {

/// The outbound client's own body stream.
class ClientStream final : public BodyStream {
 public:
  explicit ClientStream(::larkspan::http_client::Response response) : response_(std::move(response)) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (done_) co_return std::nullopt;
    auto item = co_await response_.next();
    if (!item) {
      done_ = true;
      co_return StreamItem(StreamError{item.error().message});
    }
    if (!*item) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return StreamItem(std::move(**item));
  }
  bool interruptible() const override { return true; }
  void interrupt() override { response_.cancel(); }
  bool ended() const override { return response_.ended(); }
  bool at_hand() const override { return done_ || response_.ready(); }

 private:
  ::larkspan::http_client::Response response_;
  bool done_ = false;
};

asio::awaitable<std::optional<StreamItem>> item_at_hand(std::optional<StreamItem> item) { co_return item; }

/// Fixed items, then (optionally) the rest of another stream. A replay of a replay is one
/// stream: the inner one's items follow these, and its rest becomes this one's.
class ReplayStream final : public BodyStream {
 public:
  ReplayStream(std::vector<StreamItem> items, BodyStreamPtr rest) {
    for (auto& i : items) items_.push_back(std::move(i));
    if (auto* inner = dynamic_cast<ReplayStream*>(rest.get())) {
      for (auto& i : inner->items_) items_.push_back(std::move(i));
      rest_ = std::move(inner->rest_);
    } else {
      rest_ = std::move(rest);
    }
  }
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (!items_.empty()) {
      StreamItem item = std::move(items_.front());
      items_.pop_front();
      return item_at_hand(std::move(item));
    }
    if (!rest_) return item_at_hand(std::nullopt);
    // Once the items are replayed, each read is the rest's own: no frame of this stream's.
    return rest_->next();
  }
  // Only a read of the rest waits.
  bool interruptible() const override { return !rest_ || rest_->interruptible(); }
  void interrupt() override {
    if (rest_) rest_->interrupt();
  }
  bool ended() const override { return items_.empty() && (!rest_ || rest_->ended()); }
  bool at_hand() const override { return !items_.empty() || !rest_ || rest_->at_hand(); }

 private:
  std::deque<StreamItem> items_;
  BodyStreamPtr rest_;
};

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint16_t UpstreamResponse::status() const {
  return std::visit(
      [](const auto& f) -> std::uint16_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, ClientForm>) {
          return f.response.status();
        } else {
          return f.status;
        }
      },
      form_);
}

const HeaderMap& UpstreamResponse::headers() const {
  return std::visit(
      [](const auto& f) -> const HeaderMap& {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, ClientForm>) {
          return f.response.headers();
        } else {
          return f.headers;
        }
      },
      form_);
}

HeaderMap& UpstreamResponse::headers() { return const_cast<HeaderMap&>(std::as_const(*this).headers()); }

BodyStreamPtr into_body_stream(UpstreamResponse response) {
  auto& form = response.form();
  if (auto* c = std::get_if<ClientForm>(&form)) return std::make_unique<ClientStream>(std::move(c->response));
  if (auto* b = std::get_if<BufferedForm>(&form)) {
    std::vector<StreamItem> items;
    items.emplace_back(std::move(b->body));
    return std::make_unique<ReplayStream>(std::move(items), nullptr);
  }
  return std::move(std::get<StreamedForm>(form).stream);
}

asio::awaitable<ProxyResult<std::string>> collect_body(UpstreamResponse response, std::size_t limit) {
  if (auto* b = std::get_if<BufferedForm>(&response.form())) {
    if (b->body.size() <= limit) co_return std::move(b->body);
    co_return error::fail(ProxyError::upstream_body_too_large(b->body.size()));
  }
  auto stream = into_body_stream(std::move(response));
  std::string out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return out;
    if (auto* e = std::get_if<StreamError>(&*item)) {
      co_return error::fail(ProxyError::forward_failed("Failed to read response body: " + e->text));
    }
    auto& bytes = std::get<std::string>(*item);
    if (out.size() + bytes.size() > limit) {
      co_return error::fail(ProxyError::upstream_body_too_large(out.size() + bytes.size()));
    }
    out.append(bytes);
  }
}

std::optional<std::string> content_type_of(const HeaderMap& headers) {
  auto v = headers.get("content-type");
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return std::string(*v);
}

bool is_json_content_type_of(const HeaderMap& headers) {
  auto ct = content_type_of(headers);
  if (!ct) return false;
  std::string_view media = *ct;
  media = trim_ws(media.substr(0, media.find(';')));
  std::string lower(media);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json" || lower.ends_with("+json");
}

std::optional<std::string> content_type(const UpstreamResponse& response) {
  return content_type_of(response.headers());
}

bool is_event_stream(const UpstreamResponse& response) {
  auto ct = content_type(response);
  return ct && ct->find("text/event-stream") != std::string::npos;
}

bool is_json_content_type(const UpstreamResponse& response) {
  return is_json_content_type_of(response.headers());
}

UpstreamResponse streamed_with_prefix(std::uint16_t status, HeaderMap headers, std::vector<StreamItem> prefix,
                                      BodyStreamPtr rest) {
  return UpstreamResponse(StreamedForm{status, std::move(headers),
                                       std::make_unique<ReplayStream>(std::move(prefix), std::move(rest))});
}

UpstreamResponse streamed_with_first(std::uint16_t status, HeaderMap headers, std::string first,
                                     BodyStreamPtr rest) {
  std::vector<StreamItem> items;
  items.emplace_back(std::move(first));
  return streamed_with_prefix(status, std::move(headers), std::move(items), std::move(rest));
}

BodyStreamPtr stream_of(std::vector<StreamItem> items) {
  return std::make_unique<ReplayStream>(std::move(items), nullptr);
}

}  // namespace larkspan::proxy::upstream
