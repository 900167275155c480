#include "voice/commands.hpp"

#include "base/runtime/blocking.hpp"
#include "commands/async_command.hpp"
#include "voice/backend.hpp"
#include "voice/voice_api_server.hpp"
#include "voice/voice_sample_download.hpp"

namespace larkspan::voice {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult refused(const AppError& error) { return std::unexpected(CommandFailure(error)); }
CommandResult failed(const VoiceApiFailure& failure) {
  return std::unexpected(CommandFailure::object(to_json(failure)));
}

asio::awaitable<std::optional<VoiceApiFailure>> policy_check() {
  auto checking = runtime::on_blocking_pool([] { return check_allowed(); });
  co_return co_await std::move(checking);
}

asio::awaitable<CommandResult> voice_transcribe(CommandArgs args) {
  auto audio = args.text("audioBase64");
  if (!audio) co_return refused(audio.error());
  auto language = args.opt_text("language");
  if (!language) co_return refused(language.error());
  auto mime = args.opt_text("mime");
  if (!mime) co_return refused(mime.error());
  auto checking = policy_check();
  if (auto refusal = co_await std::move(checking)) co_return failed(*refusal);
  auto transcribing =
      transcribe(TranscribeRequest{std::move(*audio), std::move(*language), std::move(*mime)});
  auto result = co_await std::move(transcribing);
  if (!result) co_return failed(result.error());
  co_return to_json(*result);
}

asio::awaitable<CommandResult> voice_realtime_start(CommandArgs args) {
  auto offer = args.text("sdpOffer");
  if (!offer) co_return refused(offer.error());
  auto voice = args.opt_text("voice");
  if (!voice) co_return refused(voice.error());
  auto instructions = args.opt_text("instructions");
  if (!instructions) co_return refused(instructions.error());
  auto checking = policy_check();
  if (auto refusal = co_await std::move(checking)) co_return failed(*refusal);
  auto starting =
      start_realtime_call(RealtimeRequest{std::move(*offer), std::move(*voice), std::move(*instructions)});
  auto result = co_await std::move(starting);
  if (!result) co_return failed(result.error());
  co_return to_json(*result);
}

asio::awaitable<CommandResult> voice_api_start(CommandArgs args) {
  auto port = args.opt_integer<std::uint16_t>("port");
  if (!port) co_return refused(port.error());
  auto starting = voice_api::start_server(*port);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(CommandFailure(std::move(started.error())));
  co_return voice_api::to_json(*started);
}

asio::awaitable<CommandResult> voice_api_stop(CommandArgs) {
  auto stopping = voice_api::stop_server();
  auto stopped = co_await std::move(stopping);
  co_return voice_api::to_json(stopped);
}

asio::awaitable<CommandResult> voice_api_status(CommandArgs) {
  auto reading = voice_api::status();
  auto status = co_await std::move(reading);
  co_return voice_api::to_json(status);
}

asio::awaitable<CommandResult> voice_sample_download(CommandArgs args) {
  auto language = args.text("language");
  if (!language) co_return refused(language.error());
  auto downloading = voice_sample::download_sample(std::move(*language));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(CommandFailure(std::move(downloaded.error())));
  if (!*downloaded) co_return boost::json::value(nullptr);
  co_return voice_sample::to_json(**downloaded);
}

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table) {
  if (auto r = commands::register_async_awaitable(table, "voice_transcribe", &voice_transcribe); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "voice_realtime_start", &voice_realtime_start); !r)
    return r;
  if (auto r = commands::register_async_awaitable(table, "voice_api_start", &voice_api_start); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "voice_api_stop", &voice_api_stop); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "voice_api_status", &voice_api_status); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "voice_sample_download", &voice_sample_download); !r)
    return r;
  return table.register_sync("voice_status",
                             [](CommandArgs&) -> CommandResult { return to_json(voice_status()); });
}

}  // namespace larkspan::voice
