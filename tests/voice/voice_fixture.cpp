#include "voice_fixture.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/config/paths.hpp"
#include "base/support/base64.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "voice/feature.hpp"

namespace larkspan::voice::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

ApiReply read_reply(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  ApiReply reply;
  if (ec && !parser.is_header_done()) return reply;
  const auto& response = parser.get();
  reply.status = response.result_int();
  for (const auto& field : response)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = response.body();
  return reply;
}

}  // namespace

std::optional<std::string> ApiReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

boost::json::value ApiReply::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << body;
  return value;
}

ApiReply request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  if (!body.empty() || method == "POST") head += fmt::format("Content-Length: {}\r\n", body.size());
  head += "\r\n";
  asio::write(socket, asio::buffer(head));
  if (!body.empty()) asio::write(socket, asio::buffer(body));
  return read_reply(socket);
}

ApiReply request_announcing(std::uint16_t port, std::string_view target, std::uint64_t length,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::string extra;
  for (const auto& [name, value] : headers) extra += name + ": " + value + "\r\n";
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/wav\r\n{}Content-Length: {}\r\n\r\n",
      target, extra, length);
  asio::write(socket, asio::buffer(head));
  return read_reply(socket);
}

std::string login_token(std::optional<std::string_view> plan) {
  const std::string claims =
      plan ? fmt::format(R"({{"exp":4102444800,"https://api.openai.com/auth":{{"chatgpt_plan_type":"{}"}}}})",
                         *plan)
           : std::string(R"({"exp":4102444800})");
  return base64::url_encode(R"({"alg":"none"})") + "." + base64::url_encode(claims) + ".c2ln";
}

void VoiceTest::SetUp() {
  settings::testing::reset_settings_store();
  settings::CatalogHostsSettings hosts;
  hosts.chatgpt_origin = chatgpt.base_url();
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  context.table = &table;
  auto feature = voice::feature();
  ASSERT_TRUE(feature.register_commands(table, context));
}

void VoiceTest::TearDown() { call("voice_api_stop"); }

void VoiceTest::sign_in(std::optional<std::string_view> plan) {
  const auto token = login_token(plan);
  larkspan::testing::write_file(
      home.path() / ".codex" / "auth.json",
      fmt::format(
          R"({{"auth_mode":"chatgpt","tokens":{{"id_token":"{}","access_token":"{}","refresh_token":"r","account_id":"acct-voice"}}}})",
          token, token));
}

void VoiceTest::sign_out() { std::filesystem::remove(home.path() / ".codex" / "auth.json"); }

void VoiceTest::disable_voice_by_policy() {
  workspace_state::PersistedState state;
  state.voice_enabled = false;
  state.image_generation_enabled = false;
  ASSERT_TRUE(workspace_state::save_state(config::get_app_config_dir(), state));
}

boost::json::value VoiceTest::call(std::string_view name, std::string_view payload) {
  auto outcome = commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
  EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error_text();
  return outcome.value;
}

boost::json::value VoiceTest::call_failing(std::string_view name, std::string_view payload) {
  auto outcome = commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
  EXPECT_FALSE(outcome.ok) << name << " succeeded: " << boost::json::serialize(outcome.value);
  return outcome.value;
}

std::pair<std::uint16_t, std::string> VoiceTest::start_api() {
  auto status = call("voice_api_start", R"({"port":0})").as_object();
  EXPECT_TRUE(status["running"].as_bool());
  return {static_cast<std::uint16_t>(status["port"].to_number<int>()),
          std::string(status["token"].as_string())};
}

}  // namespace larkspan::voice::testing
