// The localized texts of the search tool server and the search bridge, one table per text
// (English, Simplified Chinese, Traditional Chinese, Japanese), picked by the user-interface
// language. Texts shared with other proxy features live in proxy/core/messages.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "proxy/core/ui_language.hpp"

namespace larkspan::tool_servers::search_texts {

using Texts = std::array<std::string_view, 4>;

/// The text of the current language (every unlisted index is Simplified Chinese).
inline std::string_view pick(const Texts& t) {
  const auto index = proxy::core::ui_language_index();
  return t[index <= 3 ? index : 1];
}

inline constexpr Texts kStreamError = {
    "Alpha Search bridge: the upstream event stream reported an error: ",
    "Alpha Search 桥接：上游事件流返回了错误：", "Alpha Search 橋接：上游事件串流回報錯誤：",
    "Alpha Search ブリッジ：上流のイベントストリームがエラーを返しました："};

inline constexpr Texts kNoSearchCall = {
    "Alpha Search bridge: the upstream model did not run the web_search tool (it may have been stripped), so "
    "its "
    "answer is not returned as search results.",
    "Alpha Search 桥接：上游模型未执行 web_search "
    "工具（该工具可能已被移除），缺少搜索依据的回答不会作为搜索结果返回。",
    "Alpha Search 橋接：上游模型未執行 web_search "
    "工具（該工具可能已被移除），缺少搜尋依據的回答不會作為搜尋結果回傳。",
    "Alpha Search ブリッジ：上流のモデルが web_search "
    "ツールを実行しませんでした（取り除かれた可能性があります）。検索の裏付けがない回答は検索結果として返しま"
    "せん。"};

inline constexpr Texts kNoText = {
    "Alpha Search bridge: the upstream event stream had no usable text output.",
    "Alpha Search 桥接：上游事件流中无可用的文本输出。",
    "Alpha Search 橋接：上游事件串流中無可用的文字輸出。",
    "Alpha Search ブリッジ：上流のイベントストリームに利用できるテキスト出力がありませんでした。"};

inline constexpr Texts kConvertedConnection = {
    "Alpha Search bridge: the current connection converts Responses to Chat Completions or Anthropic, which "
    "strips "
    "the built-in web_search tool, so the bridge cannot search. Please switch to a connection that supports "
    "Responses natively, or select \"Search with my ChatGPT account\" on the Web search page.",
    "Alpha Search 桥接无法使用：当前连接会将 Responses 转换为 Chat Completions 或 Anthropic，内置的 "
    "web_search "
    "工具会被移除。请切换到原生支持 Responses 的连接，或在「联网搜索」页改选「ChatGPT 账号」。",
    "Alpha Search 橋接無法使用：目前連線會將 Responses 轉換為 Chat Completions 或 Anthropic，內建的 "
    "web_search "
    "工具會被移除。請切換到原生支援 Responses 的連線，或在「網路搜尋」頁改選「ChatGPT 賬號」。",
    "Alpha Search ブリッジは利用できません。現在の接続は Responses を Chat Completions か Anthropic "
    "に変換するため、組み込みの web_search ツールが取り除かれます。Responses "
    "にネイティブ対応した接続に切り替えるか、「ウェブ検索」ページで「自分の ChatGPT "
    "アカウントで検索」を選んでください。"};

inline constexpr Texts kNoLogin = {
    "Personal ChatGPT search needs a ChatGPT login on this computer. Please sign in to ChatGPT in Codex and "
    "try again.",
    "使用个人 ChatGPT 账号搜索，需要这台电脑已登录 ChatGPT。请先在 Codex 中登录 ChatGPT，然后重试。",
    "使用個人 ChatGPT 帳號搜尋，需要這台電腦已登入 ChatGPT。請先在 Codex 中登入 ChatGPT，然後再試一次。",
    "個人の ChatGPT アカウントで検索するには、このコンピューターに ChatGPT のログインが必要です。Codex で "
    "ChatGPT "
    "にログインしてから、もう一度お試しください。"};

inline constexpr Texts kBadToken = {"ChatGPT login token contains invalid characters",
                                    "ChatGPT 登录令牌中含有无效字符", "ChatGPT 登入 Token 中含有無效字元",
                                    "ChatGPT のログイントークンに無効な文字が含まれています"};

inline constexpr Texts kNoCodexModel = {
    "no model configured in ~/.codex/config.toml to run the AI gateway fallback with",
    "~/.codex/config.toml 中未配置模型，无法通过 AI 网关桥接进行搜索",
    "~/.codex/config.toml 中未設定模型，無法透過 AI 閘道橋接進行搜尋",
    "~/.codex/config.toml にモデルが設定されていないため、AI ゲートウェイブリッジで検索できません"};

inline constexpr Texts kNoResults = {"search returned no results", "搜索未返回结果", "搜尋未回傳結果",
                                     "検索結果がありませんでした"};

}  // namespace larkspan::tool_servers::search_texts
