#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>

#include "base/config/files.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/engine.hpp"

namespace larkspan::http_client {
namespace asio = boost::asio;

namespace {

/// The certificates of a CA file's PEM text.
std::expected<std::vector<X509*>, std::string> ca_certificates(std::string_view pem,
                                                               const std::string& path) {
  std::vector<X509*> certs;
  if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
  }
  ERR_clear_error();
  if (certs.empty()) return std::unexpected(fmt::format("no certificate in CA file '{}'", path));
  return certs;
}

/// The certificates of the CA file, from the text read before when there is one.
std::expected<std::vector<X509*>, std::string> load_ca_file(
    const std::string& path, const std::shared_ptr<const CaFileRead>& read_before) {
  const CaFileRead read = read_before ? CaFileRead() : read_ca_file(path);
  const CaFileRead& text = read_before ? *read_before : read;
  if (!text) return std::unexpected(text.error());
  return ca_certificates(*text, path);
}

bool supported_proxy_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
         scheme == "socks5" || scheme == "socks5h";
}

}  // namespace

CaFileRead read_ca_file(const std::string& path) {
  // A bundle of every public root is about 200 KiB.
  constexpr std::uint64_t kMaxCaFileBytes = 16 * 1024 * 1024;
  auto text = files::read_file(path, kMaxCaFileBytes);
  if (!text) return std::unexpected(fmt::format("cannot open CA file '{}'", path));
  return std::move(*text);
}

AppResult<Client> Client::build(ClientOptions options) {
  if (options.proxy_mode == ProxyMode::Explicit) {
    auto parsed = url_read::absolute_uri(options.proxy_url);
    if (!parsed)
      return fail(AppError::msg(fmt::format("Invalid proxy URL '{}': {}", redact_url(options.proxy_url),
                                            parsed.error().message())));
    std::string scheme(parsed->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!supported_proxy_scheme(scheme)) {
      return fail(AppError::msg(
          fmt::format("Invalid proxy scheme '{}' in URL '{}'. Supported: http, https, socks5, socks5h",
                      scheme, redact_url(options.proxy_url))));
    }
    if (parsed->host().empty())
      return fail(
          AppError::msg(fmt::format("Invalid proxy URL '{}': missing host", redact_url(options.proxy_url))));
  }
  std::vector<X509*> cas;
  if (options.extra_ca_file && !options.extra_ca_file->empty()) {
    auto loaded = load_ca_file(*options.extra_ca_file, options.extra_ca_read);
    if (!loaded) return fail(AppError::msg(std::move(loaded.error())));
    cas = std::move(*loaded);
  }
  asio::any_io_executor ex = options.executor ? *options.executor : runtime::executor();
  auto engine = std::make_shared<Engine>(std::move(options), ex, std::move(cas));
  return Client(std::move(engine));
}

const ClientOptions& Client::options() const { return engine_->options(); }

namespace {

/// Connects the caller's cancellation slot to the transfer. Asio's slots are not
/// thread-safe, so the slot is only ever touched where the caller emits into it: it is
/// assigned here, in the initiation on the caller's side, and cleared on the caller's
/// executor when the operation completes. The slot's handler hops to the engine's strand
/// before it touches the transfer.
void connect_cancellation(asio::cancellation_slot& slot, const std::shared_ptr<Transfer>& transfer) {
  if (!slot.is_connected()) return;
  std::weak_ptr<Transfer> weak = transfer;
  auto strand = transfer->engine()->strand();
  slot.assign([weak, strand](asio::cancellation_type) {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->abort(TransportError{ErrorKind::Cancelled, "request cancelled"});
    });
  });
}

/// Hands the caller's handler, type-erased as `Erased`, to one step of the transfer (`begin`
/// for the reply head, `take` for the next piece of the body). On the engine's own thread the
/// step runs right here, else on the engine's strand; its completion is posted either way.
template <typename Erased, void (Transfer::*Step)(Erased, asio::cancellation_slot, asio::any_io_executor)>
struct TransferInitiation {
  std::shared_ptr<Transfer> transfer;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, transfer->engine()->strand());
    connect_cancellation(slot, transfer);
    Erased erased(std::forward<Handler>(handler));
    auto t = transfer;
    if (t->engine()->on_own_thread()) {
      ((*t).*Step)(std::move(erased), slot, ex);
      return;
    }
    asio::post(t->engine()->strand(),
               [t, h = std::move(erased), slot, ex]() mutable { ((*t).*Step)(std::move(h), slot, ex); });
  }
};

using SendInitiation = TransferInitiation<HeadHandler, &Transfer::begin>;
using NextInitiation = TransferInitiation<BodyHandler, &Transfer::take>;

}  // namespace

asio::awaitable<std::expected<Response, TransportError>> Client::send(Request request) const {
  // Not a coroutine itself: the initiation holds the transfer until it runs.
  auto transfer = std::make_shared<Transfer>(engine_->for_calling_thread(), std::move(request));
  return asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
      SendInitiation{std::move(transfer)}, asio::use_awaitable);
}

Response::Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { cancel(); }

void Response::cancel() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  transfer_.reset();
  if (t->engine()->on_own_thread()) {
    t->abort(TransportError{ErrorKind::Cancelled, "request cancelled"});
    return;
  }
  auto strand = t->engine()->strand();
  asio::post(strand, [t] { t->abort(TransportError{ErrorKind::Cancelled, "request cancelled"}); });
}

bool Response::ended() const { return transfer_ && transfer_->end_handed(); }

bool Response::ready() const {
  if (!transfer_ || ended()) return true;
  return transfer_->engine()->on_own_thread() && transfer_->body_at_hand();
}

asio::awaitable<std::expected<std::optional<std::string>, TransportError>> Response::next() {
  if (ended()) {
    return []() -> asio::awaitable<BodyResult> { co_return std::optional<std::string>(); }();
  }
  if (!transfer_) {
    return [](TransportError e) -> asio::awaitable<BodyResult> {
      co_return std::unexpected(std::move(e));
    }(TransportError{ErrorKind::Cancelled, "request cancelled"});
  }
  // A piece already at hand on the transfer's own thread is handed over here, not posted.
  if (transfer_->engine()->on_own_thread()) {
    if (auto now = transfer_->take_now()) {
      return [](BodyResult piece) -> asio::awaitable<BodyResult> { co_return piece; }(std::move(*now));
    }
  }
  return asio::async_initiate<decltype(asio::use_awaitable), void(BodyResult)>(NextInitiation{transfer_},
                                                                               asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, TransportError>> Response::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    auto item = co_await next();
    if (!item) co_return std::unexpected(item.error());
    if (!*item) co_return out;
    if (out.size() + (*item)->size() > limit) {
      cancel();
      co_return std::unexpected(
          TransportError{ErrorKind::Protocol, fmt::format("reply body exceeds {} bytes", limit)});
    }
    if (out.empty()) {
      out = std::move(**item);
    } else {
      out.append(**item);
    }
  }
}

}  // namespace larkspan::http_client
