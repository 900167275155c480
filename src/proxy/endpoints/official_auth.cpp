#include "proxy/endpoints/official_auth.hpp"

#include <openssl/crypto.h>

#include <array>

#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "proxy/core/ui_language.hpp"
#include "service_identity/seat_deadline.hpp"

namespace larkspan::proxy::endpoints {
namespace {

using Texts = std::array<std::string_view, 4>;
constexpr Texts kNoHeader = {
    "The client sent no Authorization header, so the official request was refused.",
    "客户端未携带 Authorization 头，官方请求未发出。", "用戶端未攜帶 Authorization 標頭，官方請求未送出。",
    "クライアントが Authorization ヘッダーを送信しなかったため、公式へのリクエストは送信していません。"};
constexpr Texts kManyHeaders = {
    "The client sent more than one Authorization header, so the request was refused.",
    "客户端携带了多个 Authorization 头，请求已被拒绝。",
    "用戶端攜帶了多個 Authorization 標頭，請求已被拒絕。",
    "クライアントが複数の Authorization ヘッダーを送信したため、リクエストを拒否しました。"};
constexpr Texts kInvalidChars = {"The Authorization header contains invalid characters.",
                                 "Authorization 头中含有无效字符。", "Authorization 標頭中含有無效字元。",
                                 "Authorization ヘッダーに無効な文字が含まれています。"};
constexpr Texts kNotBearer = {
    "The Authorization header is not a Bearer token, so the request was refused.",
    "Authorization 头不是 Bearer 令牌，请求已被拒绝。", "Authorization 標頭不是 Bearer Token，請求已被拒絕。",
    "Authorization ヘッダーが Bearer トークンではないため、リクエストを拒否しました。"};
constexpr Texts kOtherLogin = {
    "The client bearer is not this computer's ChatGPT login, so the official request was refused.",
    "客户端携带的凭据不是这台电脑的 ChatGPT 登录，官方请求未发出。",
    "用戶端攜帶的憑證不是這台電腦的 ChatGPT 登入，官方請求未送出。",
    "クライアントの認証情報がこのコンピューターの ChatGPT "
    "ログインと一致しないため、公式へのリクエストは送信していません。"};
constexpr Texts kSeatEnded = {
    "The ChatGPT seat behind this connection has ended, so the official request was refused. Please ask your "
    "team administrator, or reconnect in Larkspan with a new connection code.",
    "此连接使用的 ChatGPT 席位已到期，官方请求未发出。请联系团队管理员，或在 Larkspan "
    "中使用新的连接码重新连接。",
    "此連線使用的 ChatGPT 席位已到期，官方請求未送出。請聯絡團隊管理員，或在 Larkspan "
    "中使用新的連線碼重新連線。",
    "この接続が使用している ChatGPT "
    "のシートは終了したため、公式へのリクエストは送信していません。チーム管理者にお問い合わせ"
    "いただくか、Larkspan で新しい接続コードを使用して再接続してください。"};
constexpr Texts kNoLogin = {
    "This computer has no ChatGPT login, so the client credential could not be checked.",
    "这台电脑未登录 ChatGPT，无法核对客户端的凭据。", "這台電腦未登入 ChatGPT，無法核對用戶端的憑證。",
    "このコンピューターに ChatGPT のログインがないため、クライアントの認証情報を確認できません。"};

constexpr Texts kLoginUnreadable = {
    "Could not read this computer's ChatGPT login: ", "未能读取这台电脑的 ChatGPT 登录：",
    "未能讀取這台電腦的 ChatGPT 登入：", "このコンピューターの ChatGPT ログインを読み取れませんでした："};

std::string localized(const Texts& texts) {
  return std::string(texts[std::min<std::size_t>(core::ui_language_index(), 3)]);
}

}  // namespace

OfficialAuth load_official_auth(const core::Headers& headers) {
  auto values = headers.get_all("authorization");
  if (values.empty()) return OfficialAuthRefusedClient{localized(kNoHeader)};
  if (values.size() > 1) return OfficialAuthRefusedClient{localized(kManyHeaders)};
  const std::string_view value = values.front();
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return OfficialAuthRefusedClient{localized(kInvalidChars)};
  }
  if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) {
    return OfficialAuthRefusedClient{localized(kNotBearer)};
  }
  const std::string_view token = text::trim(value.substr(7));
  if (token.empty()) return OfficialAuthRefusedClient{localized(kNotBearer)};
  if (service_identity::seat_deadline::seat_ended()) return OfficialAuthRefusedLocal{localized(kSeatEnded)};
  auto login = codex_login_cache::read_chatgpt_auth_cache();
  if (!login) return OfficialAuthRefusedLocal{localized(kLoginUnreadable) + login.error().display()};
  if (!*login) return OfficialAuthRefusedLocal{localized(kNoLogin)};
  // The copy of the access token read for the comparison is wiped whatever the outcome.
  struct WipeToken {
    std::string& token;
    ~WipeToken() { crypto::wipe(token); }
  } wipe_token{(*login)->access_token};
  const std::string& expected = (*login)->access_token;
  if (token.size() != expected.size() || CRYPTO_memcmp(token.data(), expected.data(), token.size()) != 0) {
    return OfficialAuthRefusedClient{localized(kOtherLogin)};
  }
  return OfficialAuthAccepted{crypto::siphash13(token)};
}

}  // namespace larkspan::proxy::endpoints
