/*
 * Carries a sample from the catalogue to a file the user picked, in one coroutine. The catalogue
 * lookup, the dialog and the final write run on the blocking pool, while the HTTP exchange is
 * awaited in between. The body is collected in memory, bounded by kDownloadLimit, and reaches the
 * disk only after its size and digest match the entry. A failed step returns its error text at
 * once, so the later steps don't run.
 */
#include "voice/voice_sample_download.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "platform/save_dialog.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "voice/voice_sample_catalog.hpp"

namespace larkspan::voice::voice_sample {
namespace {

namespace asio = boost::asio;

// Shared by the check of the announced length and the running count of received bytes, so both
// refusals read the same.
constexpr std::string_view kTooLarge = "Sample exceeds the download limit";

/// The catalogue entry and the save dialog's answer, both read off the calling thread.
struct Chosen {
  // On an error here `path` stays empty as well, so `entry` has to be examined first.
  std::expected<VoiceSampleEntry, std::string> entry;
  std::optional<std::filesystem::path> path;
};

// Gives none when the header is absent or a non-digit is met, which leaves the limit to the count
// kept while reading.
std::optional<std::uint64_t> announced_length(const http_client::Response& reply) {
  const auto length = reply.headers().get("content-length");
  if (!length) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops long before 64 bits could overflow, with a value already over the limit. For twenty
    // nines, 99999999 exceeds 10485760 when the ninth digit is reached and is returned.
    if (value > kDownloadLimit * 10) return value;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

boost::json::value to_json(const VoiceSampleDownload& download) {
  return boost::json::object{{"path", download.path},
                             {"language", download.language},
                             {"transcript", download.transcript},
                             {"shell", download.shell}};
}

asio::awaitable<std::expected<std::optional<VoiceSampleDownload>, std::string>> download_sample(
    std::string language, SaveDialogRunner show_dialog) {
  auto choosing = runtime::on_blocking_pool([language, show_dialog = std::move(show_dialog)]() -> Chosen {
    // The entry is looked up before the dialog opens, so an unavailable sample fails without
    // asking the user for a place.
    Chosen chosen{catalog_entry(language, config::get_app_config_dir() / kSamplesFileName), std::nullopt};
    if (!chosen.entry) return chosen;
    platform::SaveDialog dialog;
    dialog.filters.push_back(platform::FileFilter{"WAV audio", {"wav"}});
    // Named after the entry's language, not the requested one: a request for "fr" suggests
    // "larkspan-sample-en.wav".
    dialog.default_name = fmt::format("larkspan-sample-{}.wav", chosen.entry->language);
    if (auto path = show_dialog(dialog)) chosen.path = std::filesystem::path(*path);
    return chosen;
  });
  // The dialog task may end without an answer: it threw, or the blocking task was cancelled.
  std::optional<Chosen> answered;
  std::string ended;
  try {
    answered = co_await std::move(choosing);
  } catch (const std::exception& e) {
    ended = e.what();
  } catch (...) {
    ended = "unknown error";
  }
  if (!answered) co_return std::unexpected(fmt::format("The save dialog ended unexpectedly: {}", ended));
  auto& chosen = *answered;
  // Must precede the path test: a failed lookup also leaves the path empty and would otherwise
  // pass for a cancelled dialog.
  if (!chosen.entry) co_return std::unexpected(std::move(chosen.entry.error()));
  // Cancelling is a success that holds nothing, not an error.
  if (!chosen.path) co_return std::optional<VoiceSampleDownload>{};
  const auto& entry = *chosen.entry;
  const std::string path_text = chosen.path->string();
  // The path goes back to the caller and through to_json into JSON, which has to be UTF-8. Both
  // path checks come before the request, so a path that can't be used costs no download.
  if (!text::is_valid_utf8(path_text))
    co_return std::unexpected(std::string("Save path is not valid Unicode"));
  const std::string url = sample_url(entry);
  // A relative path would be resolved against the process's current directory, not a place the
  // user picked.
  if (!chosen.path->is_absolute()) {
    co_return std::unexpected(std::string("The save dialog must return an absolute file path"));
  }
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) co_return std::unexpected(client.error().display());
  http_client::Request request;
  request.url = url;
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().message);
  const auto status = sent->status();
  // Only 2xx goes on, so a redirect status that arrives here is an error too. A 404 reads "Sample
  // download returned HTTP 404 Not Found".
  if (status < 200 || status > 299) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    co_return std::unexpected(fmt::format("Sample download returned HTTP {} {}", status,
                                          std::string_view(reason.data(), reason.size())));
  }
  // Refuses before the body is read. A missing or understated length gets past this and is caught
  // by the loop below.
  if (auto length = announced_length(*sent); length && *length > kDownloadLimit) {
    co_return std::unexpected(std::string(kTooLarge));
  }
  std::string bytes;
  while (true) {
    auto reading = sent->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(piece.error().message);
    // An empty piece inside a successful result marks the end of the body; a broken transfer was
    // returned as an error just above.
    if (!*piece) break;
    // Tested before appending, so the buffer never grows past the limit. A body of exactly 1048576
    // bytes is accepted, one more byte is not.
    if (bytes.size() + (*piece)->size() > kDownloadLimit) {
      sent->cancel();
      co_return std::unexpected(std::string(kTooLarge));
    }
    bytes += **piece;
  }
  // The size is compared first, so a body of the wrong length is refused without hashing it. An
  // empty body can't match, because configured_digest turns down a size of 0.
  if (bytes.size() != entry.bytes || crypto::sha256_hex(bytes) != entry.sha256) {
    co_return std::unexpected(std::string("The downloaded sample didn't match its checksum"));
  }
  // The user chose where the sample goes: it is made as any program the user runs makes a file.
  auto writing = runtime::on_blocking_pool([target = *chosen.path, bytes = std::move(bytes)] {
    return config::write_file_atomic(target, bytes, config::FileAccess::UserChosen);
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().display());
  co_return VoiceSampleDownload{path_text, entry.language, entry.transcript, "powershell"};
}

}  // namespace larkspan::voice::voice_sample
