#include "image_gen/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/object.hpp>

#include "image_gen/excerpt.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::image_gen {
namespace {

constexpr std::array<std::array<std::string_view, 4>, 13> kPrefixes{{
    {"Could not build the HTTP client: ", "未能创建 HTTP 客户端：", "未能建立 HTTP 用戶端：",
     "HTTP クライアントを作成できませんでした："},
    {"The request did not go through: ", "请求未能完成：", "請求未能完成：",
     "リクエストを完了できませんでした："},
    {"Could not read the response: ", "未能完整读取响应：", "未能完整讀取回應：",
     "レスポンスを読み取れませんでした："},
    {"Could not read the current connection: ", "未能读取当前连接：", "未能讀取目前的連線：",
     "現在の接続を読み込めませんでした："},
    {"The response has no image: ", "响应中未包含图片：", "回應中未包含圖片：",
     "レスポンスに画像がありません："},
    {"The image is not valid base64: ", "图片不是有效的 base64：", "圖片不是有效的 base64：",
     "画像が正しい base64 ではありません："},
    {"Could not save the image generation settings: ", "未能保存生图设置：", "未能儲存生圖設定：",
     "画像生成の設定を保存できませんでした："},
    {"Could not encode the request: ", "未能编码请求：", "未能編碼請求：",
     "リクエストをエンコードできませんでした："},
    {"Could not encode the response: ", "未能编码响应：", "未能編碼回應：",
     "レスポンスをエンコードできませんでした："},
    {"Could not parse the image generation request: ", "未能解析生图请求：", "未能解析生圖請求：",
     "画像生成のリクエストを解析できませんでした："},
    {"Could not parse the image edit request: ", "未能解析图片编辑请求：", "未能解析圖片編輯請求：",
     "画像編集のリクエストを解析できませんでした："},
    {"The image data URL is not valid base64: ", "图片 data URL 不是有效的 base64：",
     "圖片 data URL 不是有效的 base64：", "画像の data URL が正しい base64 ではありません："},
    {"Could not download the image: ", "未能下载图片：", "未能下載圖片：",
     "画像をダウンロードできませんでした："},
}};

}  // namespace

std::string message_text(std::uint8_t language, ImageGenMessage message, std::string_view detail) {
  const auto row = static_cast<std::size_t>(message);
  const auto column = language < 4 ? language : 1;
  std::string out(row < kPrefixes.size() ? kPrefixes[row][column] : std::string_view{});
  out += detail;
  return out;
}

std::string localized_message(ImageGenMessage message, std::string_view detail) {
  return message_text(proxy::core::ui_language_index(), message, detail);
}

std::string localized_message(ImageGenMessage message, const AppError& detail) {
  return localized_message(message, detail.display());
}

std::string pick(const Texts& texts) {
  switch (proxy::core::ui_language_index()) {
    case 0:
      return std::string(texts.en);
    case 2:
      return std::string(texts.zh_tw);
    case 3:
      return std::string(texts.ja);
    default:
      return std::string(texts.zh);
  }
}

const Texts kPolicyDisabled{
    "Image generation is disabled by workspace policy. If needed, please contact your workspace "
    "administrator.",
    "工作区策略已关闭生图功能。如有需要，请联系工作区管理员。",
    "工作區政策已關閉生圖功能。如有需要，請聯絡工作區管理員。",
    "ワークスペースのポリシーで画像生成がオフになっています。必要な場合は、ワークスペースの管理者にお問い合わ"
    "せください。"};

const Texts kJobStopped{"The image generation job stopped unexpectedly. Please try again.",
                        "生图任务意外中止。请重试。", "生圖任務意外中止。請再試一次。",
                        "画像生成のジョブが予期せず停止しました。もう一度お試しください。"};

const Texts kHardReserve{
    "The ChatGPT quota is at or below the hard reserve, and no AI gateway with an image model is available, "
    "so "
    "Larkspan did not send this image request to OpenAI. To continue, connect an AI gateway with an image "
    "model, or "
    "lower the reserve or turn off Hard stop on the ChatGPT Account page.",
    "ChatGPT 额度已到达硬性保留比例，且没有可用的带生图模型的 AI 网关，Larkspan 未将此次生图请求发送至 "
    "OpenAI。如需继续，请接入带生图模型的 AI 网关，或在「ChatGPT 账号」页调低保留比例或关闭硬性停用。",
    "ChatGPT 額度已到達硬性保留比例，且沒有可用的帶生圖模型的 AI 閘道，Larkspan 未將此次生圖請求傳送至 "
    "OpenAI。如需繼續，請接入帶生圖模型的 AI 閘道，或在「ChatGPT 帳號」頁調低保留比例或關閉硬性停用。",
    "ChatGPT の利用枠が厳格な確保率に達しており、画像生成モデルを持つ AI "
    "ゲートウェイも使用できないため、Larkspan "
    "はこの画像生成リクエストを OpenAI "
    "に送信しませんでした。続けるには、画像生成モデルを持つ AI ゲートウェイを接続するか、「ChatGPT "
    "アカウント」ページで確保率を下げるか厳格停止をオフにしてください。"};

const Texts kEmptyBaseUrl{"Please enter the Base URL of the image generation AI gateway first.",
                          "请先填写生图 AI 网关的 Base URL。", "請先填寫生圖 AI 閘道的 Base URL。",
                          "先に画像生成用の AI ゲートウェイの Base URL を入力してください。"};

const Texts kEmptyApiKey{"Please enter the API key of the image generation AI gateway first.",
                         "请先填写生图 AI 网关的 API Key。", "請先填寫生圖 AI 閘道的 API Key。",
                         "先に画像生成用の AI ゲートウェイの API キーを入力してください。"};

const Texts kNoConnection{"No AI gateway is connected yet. Please connect one on the Home page first.",
                          "尚未连接 AI 网关。请先在「首页」完成连接。",
                          "尚未連線 AI 閘道。請先在「首頁」完成連線。",
                          "AI ゲートウェイがまだ接続されていません。先に「ホーム」で接続してください。"};

const Texts kConnectionGone{"The current connection no longer exists. Please reconnect on the Home page.",
                            "当前连接已不存在。请在「首页」重新连接。",
                            "目前的連線已不存在。請在「首頁」重新連線。",
                            "現在の接続が見つかりません。「ホーム」で接続し直してください。"};

const Texts kConnectionUnusable{
    "The current AI gateway has no usable URL or API key. Please reconnect it, or turn on \"Use a separate "
    "AI gateway "
    "for image generation\".",
    "当前 AI 网关无可用的地址或 API Key。请重新连接，或勾选「使用独立的生图 AI 网关」。",
    "目前的 AI 閘道無可用的位址或 API Key。請重新連線，或勾選「使用獨立的生圖 AI 閘道」。",
    "現在の AI ゲートウェイに利用できる URL または API "
    "キーがありません。接続し直すか、「画像生成に独立した AI ゲートウェイを使う」をオンにしてください。"};

const Texts kNoModelListUrl{"Could not determine a model list URL from this Base URL.",
                            "无法根据此 Base URL 推断模型列表的地址。",
                            "無法根據此 Base URL 推斷模型列表的位址。",
                            "この Base URL からモデル一覧の URL を割り出せませんでした。"};

const Texts kEmptyPrompt{"The prompt is empty. Please describe the image you want first.",
                         "提示词为空。请先描述您想要的画面。", "提示詞為空。請先描述您想要的畫面。",
                         "プロンプトが空です。先に生成したい画像を説明してください。"};

const Texts kNoModel{"Please select an image model first.", "请先选择一个生图模型。",
                     "請先選擇一個生圖模型。", "先に画像モデルを選択してください。"};

const Texts kMissingCredentials{"The AI gateway credentials are missing.", "缺少 AI 网关凭据。",
                                "缺少 AI 閘道憑證。", "AI ゲートウェイの認証情報がありません。"};

const Texts kNeitherB64NorUrl{"The response has neither b64_json nor url.", "响应中既无 b64_json，也无 url。",
                              "回應中既無 b64_json，也無 url。",
                              "レスポンスに b64_json も url もありません。"};

const Texts kChoosePath{"Please choose a save path in the save dialog.", "保存位置必须在保存对话框中选择。",
                        "儲存位置必須在儲存對話框中選擇。", "保存先は保存ダイアログで選択してください。"};

const Texts kNoLogin{
    "There is no ChatGPT login on this computer. Please sign in to ChatGPT on the Home page first.",
    "此电脑上没有 ChatGPT 登录。请先在「首页」登录 ChatGPT。",
    "此電腦上沒有 ChatGPT 登入。請先在「首頁」登入 ChatGPT。",
    "このコンピューターには ChatGPT のログインがありません。先に「ホーム」で ChatGPT "
    "にログインしてください。"};

std::string_view kind_name(ImageGenErrorKind kind) {
  switch (kind) {
    case ImageGenErrorKind::AuthMissing:
      return "auth_missing";
    case ImageGenErrorKind::AuthRejected:
      return "auth_rejected";
    case ImageGenErrorKind::Cloudflare:
      return "cloudflare";
    case ImageGenErrorKind::BadConfig:
      return "bad_config";
    case ImageGenErrorKind::Network:
      return "network";
    case ImageGenErrorKind::Http:
      return "http";
    case ImageGenErrorKind::Internal:
      return "internal";
  }
  return "internal";
}

ImageGenError make_error(ImageGenErrorKind kind, std::string text) {
  return ImageGenError{kind, std::move(text), 0};
}

boost::json::value to_json(const ImageGenError& error) {
  boost::json::object out;
  out["kind"] = kind_name(error.kind);
  out["message"] = error.message;
  if (error.status != 0) out["status"] = error.status;
  return out;
}

std::string describe_error(const ImageGenError& error) {
  switch (error.kind) {
    case ImageGenErrorKind::AuthRejected:
    case ImageGenErrorKind::Cloudflare:
    case ImageGenErrorKind::Http:
      return fmt::format("{} status={} ({} chars, content omitted)", kind_name(error.kind),
                         error.status == 0 ? std::string("-") : std::to_string(error.status),
                         char_count(error.message));
    default:
      return fmt::format("{} ({})", error.message, kind_name(error.kind));
  }
}

std::uint16_t http_status_of(ImageGenErrorKind kind) {
  switch (kind) {
    case ImageGenErrorKind::AuthMissing:
    case ImageGenErrorKind::AuthRejected:
      return 401;
    case ImageGenErrorKind::BadConfig:
      return 400;
    case ImageGenErrorKind::Internal:
      return 500;
    default:
      return 502;
  }
}

}  // namespace larkspan::image_gen
