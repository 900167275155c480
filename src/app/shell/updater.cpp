/*
 * Finds, downloads, verifies and installs program updates, with the progress held as one state in
 * PendingUpdate. A feed check moves it between Idle and Available, download takes it through
 * Downloading to Ready, and install through Installing back to Ready with an installed mark; a
 * failure returns it to the state before the step. Each step claims its transition under the
 * mutex, does the slow network or disk work without it, and then checks the state again before
 * writing the result. Transitions that alter what the tray shows are followed by a request for a
 * tray refresh.
 */
#include "app/shell/updater.hpp"

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app/shell/minisign.hpp"
#include "app/shell/tray.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/child_start.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/guarded.hpp"
#include "base/support/http_reason.hpp"
#include "base/support/json_read.hpp"
#include "base/support/semver.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/unique_fd.hpp"
#include "base/support/url_read.hpp"
#include "base/support/version.hpp"
#include "net/http_client/http_client.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/upstream/egress.hpp"
#include "service_identity/provision.hpp"

namespace larkspan::updater {
namespace {

namespace asio = boost::asio;
namespace hc = larkspan::http_client;
using namespace std::chrono_literals;

// Limits in bytes: 1 MiB for the release document and 512 MiB for a package. The unsigned literal
// keeps the second shift, 536,870,912, within its type.
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = 512u << 20;
// In order of preference: the bundle entry is used when the feed has both. The second key is also
// the one named in the error for a feed without either.
constexpr std::array<std::string_view, 2> kPlatformKeys = {"linux-x86_64-bundle", "linux-x86_64"};

std::atomic<bool>& install_in_progress() {
  // Kept apart from the updater state so that one install runs per process, whichever
  // PendingUpdate it was given.
  static std::atomic<bool> flag{false};
  return flag;
}

UpdaterError other(std::string message) { return {"other", std::move(message)}; }

/// A failure of the feed or package transfer, with its kind.
struct TransferFailure {
  TransferFailure(UpdaterError e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  UpdaterError error;
  // Set when the feed is sound but has no entry for this platform, which check_release_feed logs
  // as information and does not return as an error.
  bool no_platform = false;
  std::optional<unsigned> status;  // a package reply outside 2xx
  // Set for a timeout or failed connection before any package byte came in;
  // is_retryable_download_error reads it when there is no HTTP status.
  bool transport_retryable = false;
};

std::string_view reason_phrase(unsigned status) {
  const auto phrase = http_reason::standard_phrase(status);
  return phrase.empty() ? "<unknown status code>" : phrase;
}

std::optional<std::string> utc_date(std::string_view text) {
  std::string value(text);
  // The parse format below reads a numeric offset, so the letter form of UTC is rewritten to one
  // first.
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) {
    value.pop_back();
    value += "+00:00";
  }
  // A fraction of a second is dropped (the date is written in whole seconds).
  if (auto dot = value.find('.', 19); dot == 19) {
    // The date and time up to the seconds take 19 characters, so a fraction can start only at
    // index 19. "2024-05-01T10:00:00.123+02:00" loses ".123" and comes out as
    // "2024-05-01T08:00:00+00:00". A dot without digits is refused.
    auto end = dot + 1;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
    if (end == dot + 1) return std::nullopt;
    value.erase(dot, end - dot);
  }
  std::istringstream in(value);
  date::sys_seconds when;
// Once date.h's parser is inlined here, g++ 12 warns that a local of the parser ('S', the
// seconds) may be used uninitialised: the warning is about the library's own code, and its
// result is read only when the stream did not fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  in >> date::parse("%FT%T%Ez", when);
#pragma GCC diagnostic pop
  // The order of the tests counts: peek on a stream already at its end sets the fail bit, so fail
  // has to be asked first. Text left over after the offset makes the date invalid.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return date::format("%FT%T+00:00", when);
}

/// The update proxy: the relay route's effective proxy, else the global one.
std::expected<std::optional<std::string>, std::string> update_proxy() {
  // Three results are possible: an address, no proxy, or an error. A setting that cannot be read
  // or is invalid gives the error, so the update does not quietly go out directly instead of
  // through the proxy the user chose.
  auto effective = proxy::upstream::effective_proxy_url(proxy::upstream::EgressRoute::Relay);
  if (!effective) return std::unexpected(effective.error().display());
  std::optional<std::string> chosen = *effective;
  if (!chosen) chosen = net::outbound_proxy::global_proxy_url();
  if (!chosen) return std::optional<std::string>();
  auto valid = proxy::upstream::validate_proxy_url(*chosen);
  if (!valid) return std::unexpected(valid.error().display());
  if (!url_read::uri(*valid)) return std::unexpected(std::string("Invalid update proxy"));
  return std::optional<std::string>(*valid);
}

/// The updater's client: 10 s to connect, 15 s between reads, 30 s in all.
std::expected<hc::Client, UpdaterError> build_client(const UpdaterSettings& settings) {
  // The proxy is looked up for each client, and each request builds its own client, so a changed
  // setting applies from the next request on.
  auto proxy = update_proxy();
  if (!proxy) return std::unexpected(other(proxy.error()));
  hc::ClientOptions options;
  options.connect_timeout = 10s;
  options.read_timeout = 15s;
  options.total_timeout = 30s;
  options.extra_ca_file = settings.extra_ca_file;
  if (*proxy) {
    options.proxy_mode = hc::ProxyMode::Explicit;
    options.proxy_url = **proxy;
  }
  auto client = hc::Client::build(std::move(options));
  if (!client) {
    spdlog::warn("[Updater] cannot initialize: {}", client.error().display());
    return std::unexpected(other(client.error().display()));
  }
  return std::move(*client);
}

std::expected<std::string, UpdaterError> feed_url(const UpdaterSettings& settings) {
  std::string url = settings.feed_url;
  // A configured address replaces the derived one completely. Otherwise the feed path is resolved
  // against the first control-plane origin, with a slash appended so that the base has a path.
  if (url.empty()) {
    auto origins = service_identity::provision::control_plane_origin();
    const std::string origin = origins && !origins->empty() ? origins->front() + "/" : std::string();
    auto base = url_read::uri(origin);
    boost::urls::url resolved;
    // The empty origin and the failed parse are tested before the base is dereferenced; the short
    // circuit makes that order necessary.
    if (origin.empty() || !base ||
        !boost::urls::resolve(*base, url_read::relative_ref(kFeedPath).value(), resolved)) {
      spdlog::warn("[Updater] cannot initialize: {}", "update feed URL is invalid");
      return std::unexpected(other("update feed URL is invalid"));
    }
    url = std::string(resolved.buffer());
  }
  auto parsed = url_read::uri(url);
  // Applies to the configured and the derived address alike. The scheme is lowered first, so
  // "HTTPS" passes too. Unlike a package address, the feed has no exception for a loopback host.
  if (!parsed || text::ascii_lower(parsed->scheme()) != "https") {
    const std::string message = "The configured updater endpoint must use a secure protocol like `https`.";
    spdlog::warn("[Updater] cannot initialize: {}", message);
    return std::unexpected(other(message));
  }
  return url;
}

UpdaterError transport_error(const hc::TransportError& e) { return {"network", e.message}; }

asio::awaitable<std::expected<std::optional<UpdateHandle>, TransferFailure>> fetch_feed(
    const UpdaterSettings& settings) {
  // The result has two layers: an error means the check itself failed, while an empty optional
  // means it worked and there is nothing newer to offer.
  auto url = feed_url(settings);
  if (!url) co_return std::unexpected(TransferFailure{url.error()});
  auto client = build_client(settings);
  if (!client) co_return std::unexpected(TransferFailure{client.error()});
  hc::Request request;
  request.method = "GET";
  request.url = *url;
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", fmt::format("larkspan/{}", version::current()));
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return std::unexpected(TransferFailure{transport_error(reply.error())});
  const unsigned status = reply->status();
  // Tested before the range below, because 204 lies inside 200 to 299 and would otherwise go on to
  // have an empty body parsed.
  if (status == 204) co_return std::optional<UpdateHandle>();
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        TransferFailure{{"network", "Could not fetch a valid release JSON from the remote"}});
  }
  auto body = co_await reply->read_all(kMaxFeedBytes);
  if (!body) co_return std::unexpected(TransferFailure{transport_error(body.error())});
  auto handle = read_release_document(*body);
  if (!handle) {
    TransferFailure failure{handle.error()};
    // read_release_document uses this kind for one case, a platforms object without a usable
    // entry, so the kind is enough to recognise it.
    failure.no_platform = handle.error().kind == "unavailable";
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(*handle);
}

struct CheckOutcome {
  std::optional<UpdateInfo> info;
  // Tells whether the result was written into the state, not whether it differs from what was
  // there.
  bool changed = false;
};

CheckOutcome apply_check_result(PendingUpdate& pending,
                                std::optional<std::pair<UpdateInfo, UpdateHandle>> result) {
  std::lock_guard lock(pending.mutex);
  // Asked again although the check tested it at its start: the feed request ran without the lock,
  // and a download may have begun meanwhile. Overwriting the state here would lose its progress or
  // its finished package.
  if (is_busy(pending.state)) return {current_info(pending.state), false};
  if (result) {
    pending.state = Available{std::move(result->second), std::move(result->first)};
  } else {
    pending.state = Idle{};
  }
  return {current_info(pending.state), true};
}

boost::json::value progress_json(const UpdateInfo& info, std::uint64_t downloaded,
                                 std::optional<std::uint64_t> total, std::string_view phase) {
  boost::json::object out;
  out["info"] = to_json(info);
  out["downloaded"] = downloaded;
  // Null stands for an unknown size, which happens when the reply gave no usable content length.
  out["total"] = total ? boost::json::value(*total) : boost::json::value(nullptr);
  out["phase"] = phase;
  return out;
}

void emit_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::string_view phase) {
  boost::json::object event;
  event["downloaded"] = downloaded;
  event["total"] = total ? boost::json::value(*total) : boost::json::value(nullptr);
  event["phase"] = phase;
  emit_event("updater-progress", std::move(event));
}

/// Packages come over https only; plain http is let through for a loopback host
/// (a local test feed), never across the network.
std::optional<UpdaterError> insecure_package_address(std::string_view url) {
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return other("the package address cannot be parsed");
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && this_machine::is_this_machine(*parsed)) return std::nullopt;
  return other("The update package must be downloaded over `https`.");
}

/// True when a file name names `version` itself: the version's text, with no more
/// version digits on either side ("larkspan-0.6.0.pkg" names 0.6.0; "larkspan-10.6.0.pkg",
/// "larkspan-0.6.01.pkg" and "larkspan-0.6.0.1.pkg" do not).
bool names_version(std::string_view file, std::string_view version) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Goes through all occurrences because an early one may be part of a longer number. For version
  // 0.6.0, "larkspan-10.6.0-0.6.0.pkg" fails at the first match, which has a digit before it, and
  // passes at the second.
  for (auto at = file.find(version); at != std::string_view::npos; at = file.find(version, at + 1)) {
    const auto end = at + version.size();
    const bool clean_start = at == 0 || (!digit(file[at - 1]) && file[at - 1] != '.');
    // A dot after the version is accepted unless a digit follows, which separates ".pkg" from a
    // further version part such as ".1".
    const bool clean_end =
        end == file.size() ||
        (!digit(file[end]) && !(file[end] == '.' && end + 1 < file.size() && digit(file[end + 1])));
    if (clean_start && clean_end) return true;
  }
  return false;
}

/// The package as it arrives: a private file (0600, created new, no link followed) in the
/// updates folder, removed again unless it verified. Its writes block: callers run them
/// on the blocking pool.
class PackageFile {
 public:
  static std::expected<std::unique_ptr<PackageFile>, UpdaterError> create(std::filesystem::path target) {
    const auto failed = [&](std::string_view what) {
      return std::unexpected(
          UpdaterError{"network", fmt::format("cannot {} the update package file {}: {}", what,
                                              target.string(), std::strerror(errno))});
    };
    if (auto made = config::ensure_dir(target.parent_path()); !made)
      return std::unexpected(UpdaterError{"network", made.error().display()});
    ::chmod(target.parent_path().c_str(), 0700);
    // Bytes go to a ".part" name beside the target. Being in the same folder, it can later be
    // renamed in one step.
    std::filesystem::path part = target;
    part += ".part";
    ::unlink(part.c_str());
    // O_EXCL refuses an existing file, so the leftover of an interrupted run has to be unlinked
    // just before; otherwise one aborted download would block later ones for the same version.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failed("create");
    // The constructor is private, so make_unique cannot be used here.
    return std::unique_ptr<PackageFile>(new PackageFile(std::move(target), std::move(part), std::move(fd)));
  }
  ~PackageFile() {
    // Ties the clean-up to the object's lifetime: each early return of fetch_package drops its
    // pointer and with it the partial file.
    if (!kept_) ::unlink(part_.c_str());
  }
  // Two copies would share one partial file, and the first to go would delete it under the other.
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  std::expected<void, UpdaterError> write(std::string_view bytes) {
    // A write may take fewer bytes than asked. If 4,096 bytes of a 1,048,576-byte batch are
    // accepted, the loop goes on with the remaining 1,044,480; an interrupted call is repeated
    // with nothing removed.
    while (!bytes.empty()) {
      const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return std::unexpected(UpdaterError{
            "network", fmt::format("cannot write the update package: {}", std::strerror(errno))});
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  /// Flushes the file and gives it its final name.
  std::expected<std::filesystem::path, UpdaterError> keep() {
    // Data is flushed and the descriptor closed before the rename, so the final name does not
    // appear on a file whose contents failed to reach the disk. The first failure stops the chain,
    // and the destructor then removes the partial file.
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0 || ::rename(part_.c_str(), target_.c_str()) != 0)
      return std::unexpected(
          UpdaterError{"network", fmt::format("cannot store the update package: {}", std::strerror(errno))});
    kept_ = true;
    return target_;
  }

 private:
  PackageFile(std::filesystem::path target, std::filesystem::path part, UniqueFd fd)
      : target_(std::move(target)), part_(std::move(part)), fd_(std::move(fd)) {}
  std::filesystem::path target_;
  std::filesystem::path part_;
  UniqueFd fd_;
  bool kept_ = false;
};

/// A verified package on disk and its size.
struct FetchedPackage {
  std::filesystem::path file;
  std::uint64_t size = 0;
};

/// Bytes gathered before one write to the package file.
constexpr std::size_t kPackageWriteBatch = 1u << 20;

/// One package transfer with its progress callbacks, streamed to a private file and
/// hashed on the way, then the signature check.
asio::awaitable<std::expected<FetchedPackage, TransferFailure>> fetch_package(PendingUpdate& pending,
                                                                              const UpdaterSettings& settings,
                                                                              const UpdateHandle& update,
                                                                              std::uint64_t& downloaded) {
  // An output parameter, because the caller needs the count after a failure too: it decides
  // whether another attempt is allowed.
  downloaded = 0;
  if (auto insecure = insecure_package_address(update.url))
    co_return std::unexpected(TransferFailure{std::move(*insecure)});
  // The key and the signature in minisign form only; anything else verifies nothing.
  // Their failures are reported once the bytes are in, as every signature failure is,
  // and nothing of such a package is kept.
  auto key = minisign::parse_public_key(text::trim(settings.public_key));
  auto signature = minisign::parse_signature(text::trim(update.signature));
  // Guards the file, the digest and the batch below, so the later uses of the signature and the
  // file pointer hold without further tests. When it is false, the bytes are counted and reported
  // but not stored.
  const bool verifiable = key && signature;
  // A signature that names its file must name the package of the version offered: an
  // older signed package served under a newer version is refused before any byte of it.
  if (auto file = signature ? minisign::signed_file_name(*signature) : std::nullopt;
      file && !names_version(*file, update.version)) {
    co_return std::unexpected(TransferFailure{
        {"signature",
         fmt::format("the signature is for {}, not for the package of version {}", *file, update.version)}});
  }
  auto client = build_client(settings);
  if (!client) co_return std::unexpected(TransferFailure{client.error()});
  hc::Request request;
  request.method = "GET";
  request.url = update.url;
  request.headers.set("Accept", "application/octet-stream");
  request.headers.set("User-Agent", fmt::format("larkspan/{}", version::current()));
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    TransferFailure failure{transport_error(reply.error())};
    // A request that timed out or found no connection may succeed on a second attempt; other
    // transport errors are passed on as final.
    failure.transport_retryable = reply.error().is_timeout() || reply.error().is_connect();
    co_return std::unexpected(std::move(failure));
  }
  const unsigned status = reply->status();
  if (status < 200 || status > 299) {
    TransferFailure failure{{"network", fmt::format("Download request failed with status: {} {}", status,
                                                    reason_phrase(status))}};
    failure.status = status;
    co_return std::unexpected(std::move(failure));
  }
  std::optional<std::uint64_t> total;
  if (auto length = reply->headers().get("content-length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The length counts only if the whole header is a number: "1048576" is taken, while "1048576x"
    // leaves the total unknown instead of half read.
    if (ec == std::errc() && p == length->data() + length->size()) total = n;
  }
  // Turns away a package that declares itself too large before a file is created. The running
  // count in the loop repeats the limit for replies whose length is missing or wrong.
  if (total && *total > kMaxPackageBytes)
    co_return std::unexpected(TransferFailure{other("update package is too large")});
  std::unique_ptr<PackageFile> file;
  if (verifiable) {
    auto creating = runtime::on_blocking_pool(
        [target = config::get_app_config_dir() / "updates" / fmt::format("larkspan-{}.pkg", update.version)] {
          return PackageFile::create(target);
        });
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(TransferFailure{std::move(created.error())});
    file = std::move(*created);
  }
  // Hands the bytes over to a write on the blocking pool. The caller awaits it before reading the
  // next piece, so writes stay in order, do not overlap, and the captured file pointer stays
  // valid.
  const auto flush = [&file](std::string bytes) -> asio::awaitable<std::expected<void, UpdaterError>> {
    auto writing =
        runtime::on_blocking_pool([&file, bytes = std::move(bytes)] { return file->write(bytes); });
    co_return co_await std::move(writing);
  };
  // A prehashed signature needs only the digest; the legacy form signs the bytes themselves.
  minisign::MessageDigest digest;
  // Filled for the legacy signature form alone, which needs the full package in memory; with a
  // prehashed one it stays empty.
  std::string whole;
  std::string batch;
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  for (;;) {
    auto piece = co_await reply->next();
    if (!piece) {
      TransferFailure failure{transport_error(piece.error())};
      // A break after the first bytes is final, since a new request would start the package from
      // the beginning.
      failure.transport_retryable =
          downloaded == 0 && (piece.error().is_timeout() || piece.error().is_connect());
      co_return std::unexpected(std::move(failure));
    }
    // An empty piece marks the end of the body.
    if (!*piece) break;
    downloaded += (*piece)->size();
    if (downloaded > kMaxPackageBytes)
      co_return std::unexpected(TransferFailure{other("update package is too large")});
    if (verifiable) {
      if (signature->prehashed) {
        digest.update(**piece);
      } else {
        whole += **piece;
      }
      batch += **piece;
    }
    if (batch.size() >= kPackageWriteBatch) {
      // The exchange moves the gathered bytes out and leaves an empty batch. A package of 2.5 MiB
      // arriving in pieces of 64 KiB is written at the 16th and 32nd piece, and the last 512 KiB
      // follow after the loop.
      auto writing = flush(std::exchange(batch, std::string()));
      if (auto written = co_await std::move(writing); !written)
        co_return std::unexpected(TransferFailure{std::move(written.error())});
    }
    {
      std::lock_guard lock(pending.mutex);
      // The counters in the state serve download_status, which can be asked at any time between
      // two events. The lock is taken per piece and released before the event goes out.
      if (auto* d = std::get_if<Downloading>(&pending.state)) {
        d->downloaded = downloaded;
        d->total = total;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Events are limited to one per 100 ms, with two exceptions: the first piece, so the display
    // starts at once, and the piece that reaches the total, so it does not stop short of the end.
    if ((total && downloaded >= *total) || !last_emit || now - *last_emit >= 100ms) {
      emit_progress(downloaded, total, "downloading");
      last_emit = now;
    }
  }
  if (!batch.empty()) {
    auto writing = flush(std::move(batch));
    if (auto written = co_await std::move(writing); !written)
      co_return std::unexpected(TransferFailure{std::move(written.error())});
  }
  // All bytes are here: verify.
  std::optional<std::uint64_t> shown_total;
  std::uint64_t shown_downloaded = 0;
  {
    std::lock_guard lock(pending.mutex);
    if (auto* d = std::get_if<Downloading>(&pending.state)) {
      // From here download_status reports "verifying". The counters are copied out so that the
      // event can be sent without the lock.
      d->verifying = true;
      shown_total = d->total;
      shown_downloaded = d->downloaded;
    }
  }
  emit_progress(shown_downloaded, shown_total, "verifying");
  spdlog::info("[Updater] package bytes received; verifying signature");
  if (!key) co_return std::unexpected(TransferFailure{{"signature", key.error().display()}});
  if (!signature) co_return std::unexpected(TransferFailure{{"signature", signature.error().display()}});
  AppResult<void> verified;
  // The digest was built up piece by piece, so the check costs no second pass over the file; the
  // legacy form is checked against the gathered bytes.
  if (signature->prehashed) {
    auto hashed = digest.finish();
    if (!hashed)
      co_return std::unexpected(TransferFailure{{"signature", "the package digest could not be computed"}});
    verified = minisign::verify_digest(*key, *signature, *hashed);
  } else {
    verified = minisign::verify(*key, *signature, whole);
  }
  if (!verified) co_return std::unexpected(TransferFailure{{"signature", verified.error().display()}});
  // Runs after the signature was accepted. Until this point the package exists under its partial
  // name only, and the returns above remove it.
  auto keeping = runtime::on_blocking_pool([&file] { return file->keep(); });
  auto kept = co_await std::move(keeping);
  if (!kept) co_return std::unexpected(TransferFailure{std::move(kept.error())});
  co_return FetchedPackage{std::move(*kept), downloaded};
}

bool is_retryable_download_error(std::uint64_t downloaded, const TransferFailure& failure) {
  // Repeats the rule about received bytes for all kinds of failure. After that an HTTP status
  // decides alone: 503 is retried and 404 is not, whatever the transport flag says.
  if (downloaded > 0) return false;
  if (failure.status) {
    const unsigned s = *failure.status;
    return s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 526);
  }
  return failure.transport_retryable;
}

/// Runs the install command on the verified package file.
std::expected<void, UpdaterError> run_install_command(const UpdaterSettings& settings,
                                                      const std::filesystem::path& file) {
  // Tested first because the program name is taken from the front of the list just below.
  if (settings.install_command.empty())
    return std::unexpected(UpdaterError{"install", "no install command is configured"});
  runtime::ChildStart start;
  start.program = settings.install_command.front();
  start.search_path = true;
  // The list includes the program name as its first argument, and the package path comes last:
  // "tool --yes" is started as "tool", "--yes", then the file.
  start.argv = settings.install_command;
  start.argv.push_back(file.string());
  // An installer cut off halfway leaves a broken install: it finishes even when the program ends.
  start.outlives_program = true;
  const auto started = runtime::start_child(start);
  if (!started) {
    return std::unexpected(UpdaterError{
        "network", fmt::format("failed to start the installer: {}", std::strerror(started.error()))});
  }
  const pid_t pid = *started;
  int status = 0;
  // Waits until the installer ends, repeating the call when a signal interrupts it. This holds the
  // thread for the whole installation, so install runs the function on the blocking pool.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(UpdaterError{"network", std::strerror(errno)});
  }
  // Success is a normal exit with code 0. An installer ended by a signal has no exit code and is
  // reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(UpdaterError{
        "install",
        fmt::format("the installer exited with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1)});
  }
  return {};
}

}  // namespace

boost::json::value to_json(const UpdateInfo& info) {
  boost::json::object out;
  out["currentVersion"] = info.current_version;
  out["version"] = info.version;
  out["notes"] = info.notes ? boost::json::value(*info.notes) : boost::json::value(nullptr);
  out["date"] = info.date ? boost::json::value(*info.date) : boost::json::value(nullptr);
  // Present only when true, so a reader has to treat a missing field as false.
  if (info.ready_to_restart) out["readyToRestart"] = true;
  return out;
}

UpdateInfo info_from_update(const UpdateHandle& update, const InstalledVersion& installed) {
  UpdateInfo info{update.current_version, update.version, update.notes, update.date, false};
  // The running version stays the old one until a restart, so the feed goes on offering the
  // version just installed. Comparing it with the recorded one turns that offer into a hint to
  // restart.
  info.ready_to_restart = installed.get() == update.version;
  return info;
}

boost::json::value to_json(const UpdaterError& error) {
  boost::json::object out;
  out["kind"] = error.kind;
  out["message"] = error.message;
  return out;
}

UpdaterSettings UpdaterSettings::from_environment(std::string_view context_public_key) {
  UpdaterSettings settings;
  auto read = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(text::trim(v)) : std::string();
  };
  settings.feed_url = read("LARKSPAN_UPDATE_FEED_URL");
  settings.public_key = read("LARKSPAN_UPDATE_PUBLIC_KEY");
  // The environment wins over the key passed in, which is used when the variable is unset or
  // blank.
  if (settings.public_key.empty()) settings.public_key = std::string(context_public_key);
  std::istringstream words(read("LARKSPAN_UPDATE_INSTALL_COMMAND"));
  // Words are split at white space and quotes have no special meaning, so an argument cannot
  // contain a space. The CA file and the clean-up hook are not read here; the caller fills them
  // in.
  for (std::string word; words >> word;) settings.install_command.push_back(word);
  return settings;
}

std::optional<UpdateInfo> current_info(const UpdaterState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<UpdateInfo> {
        // Idle is the one state without an info member. The other branch is compiled for the
        // remaining states, so a new one needs such a member or its own case here. Callers hold
        // the mutex.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Idle>) {
          return std::nullopt;
        } else {
          return s.info;
        }
      },
      state);
}

bool is_busy(const UpdaterState& state) {
  // The states a feed check must leave alone. Ready is among them because it owns the path of the
  // verified package, and it stays so after an installation.
  return std::holds_alternative<Downloading>(state) || std::holds_alternative<Ready>(state) ||
         std::holds_alternative<Installing>(state);
}

UpdaterResult<std::optional<UpdateHandle>> read_release_document(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec || !value.is_object()) return std::unexpected(other("the release document is not a JSON object"));
  const auto& doc = value.get_object();
  const auto* version = doc.if_contains("version");
  if (version == nullptr || !version->is_string()) return std::unexpected(other("missing field `version`"));
  auto offered = semver::parse(std::string(version->get_string()));
  auto running = semver::parse(version::current());
  // Both versions have to parse, since the comparison at the end works on the parsed forms and not
  // on the text.
  if (!offered || !running) return std::unexpected(other("the version is not a semantic version"));
  UpdateHandle handle;
  handle.version = std::string(version->get_string());
  handle.current_version = std::string(version::current());
  if (const auto* notes = doc.if_contains("notes"); notes && notes->is_string())
    handle.notes = std::string(notes->get_string());
  if (const auto* when = doc.if_contains("pub_date"); when && when->is_string()) {
    auto converted = utc_date(std::string(when->get_string()));
    // A missing date is accepted, and so is one that is not a string, but a string that cannot be
    // read rejects the whole document.
    if (!converted) {
      return std::unexpected(
          other(fmt::format("invalid value for `pub_date`: {}", std::string(when->get_string()))));
    }
    handle.date = std::move(*converted);
  }
  // Two layouts are read: url and signature at the top level, or one entry per platform under
  // "platforms".
  const boost::json::object* entry = &doc;
  if (const auto* platforms = doc.if_contains("platforms"); platforms && platforms->is_object()) {
    // Once a platforms object exists, the top-level fields no longer count. A feed that lacks this
    // platform is then reported as unavailable instead of offering a package meant for another.
    entry = nullptr;
    for (auto key : kPlatformKeys) {
      if (const auto* found = platforms->get_object().if_contains(key); found && found->is_object()) {
        entry = &found->get_object();
        break;
      }
    }
    if (entry == nullptr) {
      return std::unexpected(UpdaterError{
          "unavailable", fmt::format("the platform `{}` was not found on the response `platforms` object",
                                     kPlatformKeys[1])});
    }
  }
  const auto* url = entry->if_contains("url");
  if (url == nullptr || !url->is_string())
    return std::unexpected(other("the `url` field was not set on the updater response"));
  const auto* signature = entry->if_contains("signature");
  if (signature == nullptr || !signature->is_string()) {
    return std::unexpected(other("the `signature` field was not set on the updater response"));
  }
  handle.url = std::string(url->get_string());
  handle.signature = std::string(signature->get_string());
  // Comes last, so a broken document is an error even when its version is old. Equal versions
  // compare as 0 and give no update; 1.10.0 is newer than 1.9.0 because the parts are compared as
  // numbers.
  if (semver::compare(*offered, *running) <= 0) return std::optional<UpdateHandle>();
  return std::optional<UpdateHandle>(std::move(handle));
}

LK_ASIO_FRAME_WARNING_OFF
asio::awaitable<UpdaterResult<std::optional<UpdateInfo>>> check_release_feed(
    std::shared_ptr<PendingUpdate> pending, UpdaterSettings settings) {
  {
    std::lock_guard lock(pending->mutex);
    // Avoids a request whose result could not be stored anyway; the caller gets the update already
    // in hand.
    if (is_busy(pending->state)) co_return current_info(pending->state);
  }
  auto found = co_await fetch_feed(settings);
  if (!found) {
    if (found.error().no_platform) {
      spdlog::info("[Updater] feed has no package for this platform: {}", found.error().error.message);
      std::lock_guard lock(pending->mutex);
      // The state is left as it was, so an update found by an earlier check stays on offer.
      co_return current_info(pending->state);
    }
    spdlog::warn("[Updater] check failed: {}", found.error().error.message);
    co_return std::unexpected(found.error().error);
  }
  if (!*found) {
    spdlog::info("[Updater] this version is current");
    bool had_info = false;
    {
      std::lock_guard lock(pending->mutex);
      // Read before the state is overwritten. The tray needs a refresh only if an offer
      // disappears; going from Idle to Idle changes nothing in it.
      had_info = current_info(pending->state).has_value();
    }
    auto outcome = apply_check_result(*pending, std::nullopt);
    if (outcome.changed && had_info) tray::request_tray_refresh();
    co_return outcome.info;
  }
  // Has to come before the handle is moved into the state below, since it copies the version,
  // notes and date from it.
  UpdateInfo info = info_from_update(**found, pending->installed);
  spdlog::info("[Updater] update available: {} -> {}", info.current_version, info.version);
  auto outcome = apply_check_result(*pending, std::make_pair(info, std::move(**found)));
  if (outcome.changed) {
    // A version that is installed and waits for a restart is not announced again, although it is
    // still returned and stored.
    if (outcome.info && !outcome.info->ready_to_restart)
      emit_event("updater-available", to_json(*outcome.info));
    tray::request_tray_refresh();
  }
  co_return outcome.info;
}
LK_ASIO_FRAME_WARNING_ON

boost::json::value status(PendingUpdate& pending) {
  std::lock_guard lock(pending.mutex);
  auto info = current_info(pending.state);
  return info ? to_json(*info) : boost::json::value(nullptr);
}

LK_ASIO_FRAME_WARNING_OFF
asio::awaitable<UpdaterResult<boost::json::value>> download(std::shared_ptr<PendingUpdate> pending,
                                                            UpdaterSettings settings) {
  UpdateHandle update;
  UpdateInfo info;
  {
    std::lock_guard lock(pending->mutex);
    // The tests and the change to Downloading share one lock, so of two simultaneous calls one
    // gets the update and the other an error that fits the state.
    if (std::holds_alternative<Idle>(pending->state))
      co_return std::unexpected(other("No update is pending; check for updates first."));
    if (std::holds_alternative<Downloading>(pending->state))
      co_return std::unexpected(other("The update download is already in progress."));
    if (std::holds_alternative<Ready>(pending->state))
      co_return std::unexpected(other("The update is already downloaded and ready to install."));
    if (std::holds_alternative<Installing>(pending->state))
      co_return std::unexpected(other("The update installation is already in progress."));
    auto& available = std::get<Available>(pending->state);
    // The update moves into this coroutine, since Downloading keeps the info alone. The local
    // copies are what a failure puts back into Available.
    update = std::move(available.update);
    info = std::move(available.info);
    pending->state = Downloading{std::nullopt, info, 0, false};
  }
  tray::request_tray_refresh();
  auto abort = [&] {
    std::lock_guard lock(pending->mutex);
    // Restores the offer so the user can try again without a new check, but leaves the state alone
    // if it is no longer Downloading.
    if (std::holds_alternative<Downloading>(pending->state)) pending->state = Available{update, info};
  };
  // An unusable proxy setting ends the attempt here, before a package request is logged or
  // started.
  if (auto proxy = update_proxy(); !proxy) {
    abort();
    tray::request_tray_refresh();
    co_return std::unexpected(other(proxy.error()));
  }
  spdlog::info("[Updater] downloading version {}", update.version);
  bool retried = false;
  for (;;) {
    std::uint64_t downloaded = 0;
    auto package = co_await fetch_package(*pending, settings, update, downloaded);
    if (package) {
      boost::json::value progress;
      {
        std::lock_guard lock(pending->mutex);
        // The size on disk is the fallback; normally the counters in the state are used, so the
        // final report matches the progress events sent before it.
        std::optional<std::uint64_t> total = package->size;
        std::uint64_t got = package->size;
        if (auto* d = std::get_if<Downloading>(&pending->state)) {
          total = d->total;
          got = d->downloaded;
        }
        progress = progress_json(info, got, total, "ready");
        // Ready takes over the package path. Its last field, the installed mark, is false until
        // install has succeeded.
        pending->state = Ready{total, update, info, std::move(package->file), got, false};
      }
      spdlog::info("[Updater] version {} downloaded and verified", update.version);
      tray::request_tray_refresh();
      co_return progress;
    }
    // At most one repeat, and only while no byte has come in. The state stays Downloading during
    // the pause, so a second download call is still refused.
    if (!retried && is_retryable_download_error(downloaded, package.error())) {
      spdlog::warn("[Updater] package request failed before any data arrived ({}); retrying once",
                   package.error().error.message);
      retried = true;
      asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    spdlog::warn("[Updater] download or verification failed: {}", package.error().error.message);
    abort();
    tray::request_tray_refresh();
    co_return std::unexpected(package.error().error);
  }
}
LK_ASIO_FRAME_WARNING_ON

boost::json::value download_status(PendingUpdate& pending) {
  std::lock_guard lock(pending.mutex);
  if (auto* d = std::get_if<Downloading>(&pending.state)) {
    return progress_json(d->info, d->downloaded, d->total, d->verifying ? "verifying" : "downloading");
  }
  if (auto* r = std::get_if<Ready>(&pending.state))
    return progress_json(r->info, r->downloaded, r->total, "ready");
  // Null for the states without a transfer to show: Idle, Available and Installing.
  return nullptr;
}

asio::awaitable<UpdaterResult<void>> install(std::shared_ptr<PendingUpdate> pending,
                                             UpdaterSettings settings) {
  bool expected = false;
  // The exchange tests and sets the flag in one step. A failed claim returns before the guard
  // below exists, so it does not clear the flag of the install that is running.
  if (!install_in_progress().compare_exchange_strong(expected, true)) {
    co_return std::unexpected(other("An update installation is already in progress."));
  }
  // Clears the flag on every way out from here on, including the early returns below and an
  // exception.
  struct ClearFlag {
    ~ClearFlag() { install_in_progress().store(false); }
  } clear_flag;
  UpdateHandle update;
  UpdateInfo info;
  std::filesystem::path package;
  {
    std::lock_guard lock(pending->mutex);
    if (std::holds_alternative<Idle>(pending->state))
      co_return std::unexpected(other("No downloaded update is ready to install."));
    if (std::holds_alternative<Available>(pending->state))
      co_return std::unexpected(other("Download the update before installing it."));
    if (std::holds_alternative<Downloading>(pending->state))
      co_return std::unexpected(other("Wait for the update download to finish."));
    if (std::holds_alternative<Installing>(pending->state))
      co_return std::unexpected(other("The update installation is already in progress."));
    auto& ready = std::get<Ready>(pending->state);
    // The package was installed earlier in this run, so a repeated request succeeds without
    // starting the installer again.
    if (ready.installed) co_return UpdaterResult<void>{};
    update = ready.update;
    info = ready.info;
    package = std::move(ready.package);
    // Installing has no place for the package path, which stays in this coroutine until finish
    // puts it back.
    pending->state = Installing{ready.total, info, ready.downloaded};
  }
  tray::request_tray_refresh();
  // The hand-over: the exit clean-up runs first (it blocks, so not on this worker).
  const auto pool = runtime::blocking_pool().get_executor();
  // The references captured here remain valid because this coroutine waits for the task to end
  // before it goes on.
  auto installed = co_await asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<std::expected<void, UpdaterError>> {
        spdlog::info("[Updater] restoring the Live config before the installer takes over");
        // The clean-up has to be over before the installer starts. An exception from it is logged
        // and swallowed, so a failed clean-up does not stop the update.
        if (settings.before_install) {
          try {
            settings.before_install();
          } catch (...) {
            spdlog::error("[Updater] the exit cleanup panicked; the installer starts anyway");
          }
        }
        co_return run_install_command(settings, package);
      },
      asio::use_awaitable);
  auto finish = [&](UpdateInfo new_info, bool done) {
    std::lock_guard lock(pending->mutex);
    if (auto* i = std::get_if<Installing>(&pending->state)) {
      // Moves the package path back into Ready, so it can run only once per install. With done
      // false, the same verified package can be installed again without a download; with done
      // true, later calls return at once.
      pending->state = Ready{i->total, update, std::move(new_info), std::move(package), i->downloaded, done};
    }
  };
  if (!installed) {
    spdlog::warn("[Updater] install failed: {}", installed.error().message);
    finish(info, false);
    tray::request_tray_refresh();
    co_return std::unexpected(installed.error());
  }
  spdlog::info("[Updater] version {} installed", update.version);
  // Recorded before the info is built again, because info_from_update reads it to set the restart
  // hint.
  pending->installed.set(update.version);
  finish(info_from_update(update, pending->installed), true);
  tray::request_tray_refresh();
  co_return UpdaterResult<void>{};
}

void start_periodic_check(std::shared_ptr<PendingUpdate> pending, UpdaterSettings settings) {
  asio::co_spawn(
      runtime::executor(),
      [pending, settings]() -> asio::awaitable<void> {
        // The first check waits 30 seconds instead of competing with the start of the program.
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        for (;;) {
          // The result is dropped here: the check logs its own failures and stores what it finds,
          // and the next round follows either way.
          co_await check_release_feed(pending, settings);
          const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() %
                             1'000'000'000;
          // Six hours plus 0 to 599 seconds taken from the clock's fraction of a second, which
          // spreads the checks of many installations. A fraction of 123,456,789 ns adds 189 and
          // gives 21,789 seconds.
          timer.expires_after(std::chrono::seconds(21'600 + nanos % 600));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
}

}  // namespace larkspan::updater
