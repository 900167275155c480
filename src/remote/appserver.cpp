#include "remote/appserver.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/app_server/app_server_start.hpp"
#include "proxy/upstream/egress.hpp"
#include "remote/host_methods.hpp"

namespace larkspan::remote::appserver {
namespace {

namespace asio = boost::asio;
constexpr auto kBridgeTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::expected<SpawnedChild, std::string> spawn_app_server(const relay::CodexLocator& locator,
                                                          const std::filesystem::path& cli_at_start) {
  std::expected<std::filesystem::path, std::string> program = std::unexpected(fmt::format(
      "找不到可用的 Codex CLI（上次使用 {}）。请先在「诊断」里检查运行时。", cli_at_start.string()));
  if (locator) program = locator();
  if (!program) return std::unexpected(program.error());
  // The app-server's own requests go to OpenAI: it takes that route's proxy, as every
  // app-server start does.
  auto child = codex_app_server::spawn_app_server(
      codex_app_server::AppServerLaunch{*program, {}, {}, proxy::upstream::codex_child_env()});
  if (!child) {
    if (child.error().kind == codex_app_server::StartFailure::Kind::Environment)
      return std::unexpected(std::move(child.error().text));
    return std::unexpected(
        fmt::format("无法启动 Codex 后台服务：{}\n{}", program->string(), child.error().text));
  }
  SpawnedChild out;
  out.process = std::make_unique<codex_cli::ChildProcess>(std::move(*child));
  out.output = out.process->take_stdout();
  if (!out.output) return std::unexpected(std::string("app-server 没有 stdout"));
  out.input = out.process->take_stdin();
  if (!out.input) return std::unexpected(std::string("app-server 没有 stdin"));
  return out;
}

asio::awaitable<std::expected<void, std::string>> write_line(Descriptor& input,
                                                             const boost::json::value& message,
                                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::string line;
  line.reserve(128);
  line = boost::json::serialize(message);
  line.push_back('\n');
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await (asio::async_write(input, asio::buffer(line), kBridgeTuple) || timer.async_wait(kBridgeTuple));
  if (outcome.index() == 1) co_return std::unexpected(std::string("app-server 未在限定时间内读取输入"));
  auto [ec, written] = std::get<0>(outcome);
  (void)written;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run(std::shared_ptr<Descriptor> output,
                          std::function<asio::awaitable<bool>(boost::json::value)> sink) {
  std::string buffer;
  auto dynamic = asio::dynamic_buffer(buffer, kMaxLineBytes);
  for (;;) {
    auto [ec, length] = co_await asio::async_read_until(*output, dynamic, '\n', kBridgeTuple);
    if (ec) co_return;
    std::string_view line(buffer.data(), length - 1);
    if (!text::is_valid_utf8(line)) co_return;
    boost::system::error_code parse_error;
    boost::json::value value = json_read::parse(line, parse_error);
    buffer.erase(0, length);
    if (parse_error) continue;
    auto delivered = sink(std::move(value));
    if (!co_await std::move(delivered)) co_return;
  }
}

void session_cleanup(const relay::ClientId& client, std::unique_ptr<AppServerChild> child) {
  runtime::spawn_blocking([client, child = std::shared_ptr<AppServerChild>(std::move(child))]() mutable {
    if (child && child->process) {
      if (!child->process->reaped()) {
        child->process->kill_group();
        child->process->wait_for(std::chrono::seconds(10));
      }
      // A reaped child is never signalled again, not even its group.
      child->process->forget_reaped();
    }
    attachments::remove_session_dir(client);
    // The input descriptor belongs to the event loop's executor: it is released there.
    if (child) child->process.reset();
  });
}

std::string client_display_name(const session::RemoteSession& session) {
  return session.client_name().value_or("未命名浏览器");
}

boost::json::value app_server_fault() {
  boost::json::object body;
  body["v"] = 1;
  body["t"] = "fault";
  body["code"] = "app_server_unavailable";
  body["message"] = "桌面端无法启动 Codex。请在桌面端的「远程接入」页查看原因。";
  return body;
}

}  // namespace larkspan::remote::appserver
