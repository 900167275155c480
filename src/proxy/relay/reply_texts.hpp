// The fixed texts of the reply path in the four interface languages (index 0
// English, 1 Simplified Chinese, 2 Traditional Chinese, 3 Japanese): upstream
// failure explanations, the failed-forward context, the Official-first notices
// and the hard-stop refusal. "{}" marks a positional placeholder.
#pragma once

#include <array>
#include <string_view>

namespace larkspan::proxy::relay::texts {

// context line
inline constexpr std::array<std::string_view, 4> kContextLine{
    "Provider: {}; model: {}.", "连接：{}；模型：{}。", "連線：{}；模型：{}。", "接続：{}／モデル：{}。"};
// context line with endpoint
inline constexpr std::array<std::string_view, 4> kContextLineWithEndpoint{
    "Provider: {}; model: {}; endpoint: {}.", "连接：{}；模型：{}；端点：{}。",
    "連線：{}；模型：{}；端點：{}。", "接続：{}／モデル：{}／エンドポイント：{}。"};
// 413
inline constexpr std::array<std::string_view, 4> k413{
    "The upstream AI gateway rejected the request with HTTP 413 (Payload Too Large). The request body "
    "exceeds the AI gateway's size limit; this is the AI gateway's server-side limit, not a Larkspan limit. "
    "{} To recover, please shrink the request: run /compact, remove large pasted logs or inline images, or "
    "ask the AI gateway operator to raise its request body limit (e.g. nginx client_max_body_size).",
    "AI 网关拒绝了此次请求：HTTP 413（请求体过大）。请求超过了 AI 网关的体积上限，这是 AI "
    "网关服务器的限制，并非 Larkspan 的限制。{}如需继续，请先缩小请求：运行 "
    "/compact，删除粘贴的大段日志或图片，或请 AI 网关服务方调高请求体上限（例如 nginx 的 "
    "client_max_body_size）。",
    "AI 閘道拒絕了此次請求：HTTP 413（請求內容過大）。請求超過了 AI 閘道的大小上限，這是 AI "
    "閘道伺服器的限制，並非 Larkspan 的限制。{}如需繼續，請先縮小請求：執行 "
    "/compact，刪除貼上的大段記錄或圖片，或請 AI 閘道服務方調高請求內容上限（例如 nginx 的 "
    "client_max_body_size）。",
    "AI ゲートウェイがこのリクエストを HTTP 413（リクエストが大きすぎます）で拒否しました。リクエスト本文が "
    "AI ゲートウェイのサイズ上限を超えています。これは AI ゲートウェイのサーバー側の制限で、Larkspan "
    "の制限ではありません。{}続けるには、リクエストを小さくしてください。/compact "
    "を実行する、貼り付けた長いログや画像を削除する、または AI "
    "ゲートウェイの運営者にリクエスト本文の上限（nginx の client_max_body_size "
    "など）の引き上げを依頼する方法があります。"};
// 413 after image removal: status sentence
inline constexpr std::array<std::string_view, 4> k413AfterImageRemovalStatusSentence{
    "The upstream AI gateway rejected the request with HTTP 413 (Payload Too Large).",
    "AI 网关拒绝了此次请求：HTTP 413（请求体过大）。", "AI 閘道拒絕了此次請求：HTTP 413（請求內容過大）。",
    "AI ゲートウェイがこのリクエストを HTTP 413（リクエストが大きすぎます）で拒否しました。"};
// 413 after image removal: images replaced
inline constexpr std::array<std::string_view, 4> k413AfterImageRemovalImagesReplaced{
    "Larkspan replaced {} image(s) in the conversation history with a placeholder and forwarded the request "
    "again, and the AI gateway rejected it again, so the text of the conversation alone exceeds the AI "
    "gateway's request body limit.",
    "Larkspan 已将对话历史中的 {} 张图片替换为占位文字并再次转发，AI "
    "网关仍然拒绝，说明对话的文字部分本身已超过 AI 网关的请求体上限。",
    "Larkspan 已將對話歷史中的 {} 張圖片替換為佔位文字並再次轉發，AI "
    "閘道仍然拒絕，說明對話的文字部分本身已超過 AI 閘道的請求內容上限。",
    "Larkspan は会話履歴の画像 {} 枚をプレースホルダーに置き換えて再度転送しましたが、AI "
    "ゲートウェイは再び拒否しました。会話のテキスト部分だけで AI "
    "ゲートウェイのリクエスト本文の上限を超えています。"};
// 413 after image removal: no images found
inline constexpr std::array<std::string_view, 4> k413AfterImageRemovalNoImagesFound{
    "Larkspan could not find any images to remove in the conversation history. The request body still "
    "exceeds the AI gateway's limit.",
    "对话中没有可供 Larkspan 移除的图片。请求体仍超过 AI 网关的上限。",
    "對話中沒有可供 Larkspan 移除的圖片。請求內容仍超過 AI 閘道的上限。",
    "会話履歴に Larkspan が取り除ける画像は見つかりませんでした。リクエスト本文は引き続き AI "
    "ゲートウェイの上限を超えています。"};
// 413 after image removal: compaction
inline constexpr std::array<std::string_view, 4> k413AfterImageRemovalCompaction{
    "/compact cannot help here, because compaction forwards the same history.",
    "/compact 在此无效，因为压缩同样会转发整段历史。", "/compact 在此無效，因為壓縮同樣會轉發整段歷史。",
    "圧縮も同じ履歴を転送するため、/compact では解決できません。"};
// 413 after image removal: next step
inline constexpr std::array<std::string_view, 4> k413AfterImageRemovalNextStep{
    "Please start a new conversation, or continue this conversation on a connection whose AI gateway accepts "
    "larger requests.",
    "请开始新的对话，或在请求体上限更高的 AI 网关连接上继续此对话。",
    "請開始新的對話，或在請求內容上限更高的 AI 閘道連線上繼續此對話。",
    "新しい会話を開始するか、より大きなリクエストを受け付ける AI "
    "ゲートウェイの接続でこの会話を続けてください。"};
// HTML 4xx, official
inline constexpr std::array<std::string_view, 4> kHtml4xxOfficial{
    "ChatGPT rejected the request with HTTP {} and returned a generic error page (for example a Cloudflare "
    "challenge or block page), meaning the request was stopped at the edge in front of ChatGPT before it "
    "reached the model. This is a block on ChatGPT's side, not a Larkspan limit. {} Common causes: a rate "
    "limit or access control at the edge layer, a network or proxy exit address that the edge layer does not "
    "accept, or a transient outage. To recover, please retry first (this is often temporary), check the "
    "network or proxy that Larkspan uses to reach ChatGPT, or switch to a different connection.",
    "ChatGPT 拒绝了此次请求：HTTP {}，返回的是一张通用错误页（例如 Cloudflare 的验证或拦截页），说明请求在 "
    "ChatGPT 前面的边缘层即被拦截，未到达模型。这是 ChatGPT 一侧的拦截，并非 Larkspan "
    "的限制。{}"
    "常见原因：边缘层的限流或访问控制；当前网络或代理的出口地址不被接受；上游临时故障。请先重试（通常是暂时性"
    "的），也可以检查 Larkspan 访问 ChatGPT 所用的网络或代理，或切换到其他连接。",
    "ChatGPT 拒絕了此次請求：HTTP {}，回傳的是一張通用錯誤頁（例如 Cloudflare 的驗證或攔截頁），表示請求在 "
    "ChatGPT 前方的邊緣層即被攔截，未到達模型。這是 ChatGPT 一側的攔截，並非 Larkspan "
    "的限制。{}"
    "常見原因：邊緣層的限流或存取控制；目前網路或代理的出口位址不被接受；上游暫時故障。請先重試（通常是暫時性"
    "的），也可以檢查 Larkspan 連線到 ChatGPT 所用的網路或代理，或切換到其他連線。",
    "ChatGPT がこのリクエストを HTTP {} で拒否し、汎用のエラーページ（Cloudflare "
    "の確認ページやブロックページなど）を返しました。リクエストはモデルに届く前に ChatGPT "
    "の前段にあるエッジ層で止められています。これは ChatGPT 側のブロックで、Larkspan "
    "の制限ではありません。{}"
    "主な原因は、エッジ層のレート制限やアクセス制御、現在のネットワークまたはプロキシの出口アドレスが受け付け"
    "られていないこと、上流の一時的な障害のいずれかです。まず再試行してください（多くの場合は一時的です）。La"
    "rkspan が ChatGPT "
    "に接続するときのネットワークやプロキシを確認するか、別の接続に切り替える方法もあります。"};
// HTML 4xx, gateway
inline constexpr std::array<std::string_view, 4> kHtml4xxGateway{
    "The upstream AI gateway rejected the request with HTTP {} and returned a generic gateway error page "
    "(e.g. nginx), meaning the request was blocked at the AI gateway's edge before reaching the model. This "
    "is a server-side block at the AI gateway, not a Larkspan limit. {} Common causes: the AI gateway's rate "
    "limit, quota or access control triggered after sustained use, a transient upstream outage, or request "
    "headers or body growing past the gateway's buffer limits as the conversation gets longer. To recover, "
    "please retry first (this is often temporary), start a new conversation or run /compact to shrink the "
    "context, or switch to a different connection or account.",
    "AI 网关拒绝了此次请求：HTTP {}，返回的是一张通用错误页（例如 nginx），说明请求在 AI "
    "网关的边缘层即被拦截，未到达模型。这是 AI 网关服务器的限制，并非 Larkspan "
    "的限制。{}常见原因：持续使用后触发了 AI "
    "网关的限流、额度或访问控制；上游临时故障；对话变长后请求头或请求体超过了网关的缓冲上限。请先重试（通常是"
    "暂时性的），也可以新建对话、运行 /compact 缩小上下文，或切换到其他连接或账号。",
    "AI 閘道拒絕了此次請求：HTTP {}，回傳的是一張通用錯誤頁（例如 nginx），表示請求在 AI "
    "閘道的邊緣層即被攔截，未到達模型。這是 AI 閘道伺服器的限制，並非 Larkspan "
    "的限制。{}常見原因：持續使用後觸發了 AI "
    "閘道的限流、額度或存取控制；上游暫時故障；對話變長後請求標頭或內容超過了閘道的緩衝上限。請先重試（通常是"
    "暫時性的），也可以開啟新對話、執行 /compact 縮小上下文，或切換到其他連線或帳號。",
    "AI ゲートウェイがこのリクエストを HTTP {} で拒否し、汎用のエラーページ（nginx "
    "など）を返しました。リクエストはモデルに届く前に AI ゲートウェイのエッジで止められています。これは AI "
    "ゲートウェイのサーバー側の制限で、Larkspan の制限ではありません。{}主な原因は、継続的な利用によって AI "
    "ゲートウェイのレート制限・利用枠・アクセス制御が作動した、上流で一時的な障害が発生した、会話が長くなって"
    "ヘッダーや本文がゲートウェイのバッファ上限を超えた、のいずれかです。まず再試行してください（多くの場合は"
    "一時的です）。新しい会話を始める、/compact "
    "でコンテキストを縮小する、別の接続やアカウントに切り替える方法もあります。"};
// no available channel
inline constexpr std::array<std::string_view, 4> kNoAvailableChannel{
    "{} has no available channel for {} right now (HTTP {} from the AI gateway; the Larkspan local proxy is "
    "working). Upstream message: {}. To recover, please retry later, switch to another connection in "
    "Larkspan, or enable a channel for this model if you operate the AI gateway.",
    "{} 当前无可用的 {} 渠道（AI 网关返回了 HTTP {}，Larkspan 本地代理正常）。上游原话：{}。请稍后重试，或在 "
    "Larkspan 中切换到其他连接；如果您管理该 AI 网关，也可以为此模型启用渠道。",
    "{} 目前無可用的 {} 渠道（AI 閘道回傳了 HTTP {}，Larkspan 本機代理正常）。上游原話：{}。請稍後再試，或在 "
    "Larkspan 中切換到其他連線；如果您管理該 AI 閘道，也可以為此模型啟用渠道。",
    "{} には現在 {} で利用できるチャネルがありません（AI ゲートウェイが HTTP {} を返しました。Larkspan "
    "のローカルプロキシは正常です）。上流のメッセージ：{}。時間をおいて再試行するか、Larkspan "
    "で別の接続に切り替えてください。この AI "
    "ゲートウェイを運用している場合は、このモデルのチャネルを有効にしてください。"};
// 5xx frame, official
inline constexpr std::array<std::string_view, 4> k5xxFrameOfficial{
    "ChatGPT failed with HTTP {}. {} {} {} {} To recover, please retry in a few minutes, or switch to "
    "another connection in Larkspan.",
    "ChatGPT 返回了错误：HTTP {}。{}{}{}{}请几分钟后重试，或在 Larkspan 中切换到其他连接。",
    "ChatGPT 回傳了錯誤：HTTP {}。{}{}{}{}請幾分鐘後再試，或在 Larkspan 中切換到其他連線。",
    "ChatGPT でエラーが発生しました：HTTP {}。{}{}{}{}数分おいて再試行するか、Larkspan "
    "で別の接続に切り替えてください。"};
// 5xx frame, gateway
inline constexpr std::array<std::string_view, 4> k5xxFrameGateway{
    "The upstream AI gateway failed with HTTP {}. {} {} {} {} To recover, please retry in a few minutes, "
    "switch to another connection or account in Larkspan, or check the AI gateway's channel and account "
    "status if you administer it.",
    "AI 网关返回了错误：HTTP {}。{}{}{}{}请几分钟后重试，或在 Larkspan 中切换到其他连接或账号；如果您管理该 "
    "AI 网关，也可以查看其渠道和账号的状态。",
    "AI 閘道回傳了錯誤：HTTP {}。{}{}{}{}請幾分鐘後再試，或在 Larkspan 中切換到其他連線或帳號；如果您管理該 "
    "AI 閘道，也可以查看其渠道和帳號的狀態。",
    "AI ゲートウェイでエラーが発生しました：HTTP {}。{}{}{}{}数分おいて再試行するか、Larkspan "
    "で別の接続やアカウントに切り替えてください。この AI "
    "ゲートウェイを運用している場合は、チャネルとアカウントの状態を確認してください。"};
// body: HTML, official
inline constexpr std::array<std::string_view, 4> kBodyHtmlOfficial{
    "The response was an HTML error page instead of JSON, which usually comes from a CDN or edge layer (e.g. "
    "a Cloudflare error page) rather than ChatGPT itself.",
    "对方返回的是 HTML 错误页而非 JSON，通常来自 CDN 或边缘层（例如 Cloudflare 的错误页），而非 ChatGPT "
    "本身。",
    "對方回傳的是 HTML 錯誤頁而非 JSON，通常來自 CDN 或邊緣層（例如 Cloudflare 的錯誤頁），而非 ChatGPT "
    "本身。",
    "相手は JSON ではなく HTML のエラーページを返しました。ChatGPT 本体ではなく、CDN やエッジ層（Cloudflare "
    "のエラーページなど）から返されることが多いです。"};
// body: HTML, gateway
inline constexpr std::array<std::string_view, 4> kBodyHtmlGateway{
    "The response was an HTML error page instead of JSON, which usually comes from a CDN or edge layer (e.g. "
    "a Cloudflare error page) rather than the AI gateway itself.",
    "对方返回的是 HTML 错误页而非 JSON，通常来自 CDN 或边缘层（例如 Cloudflare 的错误页），而非 AI "
    "网关本身。",
    "對方回傳的是 HTML 錯誤頁而非 JSON，通常來自 CDN 或邊緣層（例如 Cloudflare 的錯誤頁），而非 AI "
    "閘道本身。",
    "相手は JSON ではなく HTML のエラーページを返しました。AI ゲートウェイ本体ではなく、CDN "
    "やエッジ層（Cloudflare のエラーページなど）から返されることが多いです。"};
// body: message
inline constexpr std::array<std::string_view, 4> kBodyMessage{"Upstream message: {}.", "上游原话：{}。",
                                                              "上游原話：{}。", "上流のメッセージ：{}。"};
// body: no message, official
inline constexpr std::array<std::string_view, 4> kBodyNoMessageOfficial{
    "ChatGPT did not include an error message.", "对方未提供错误信息。", "對方未提供錯誤訊息。",
    "相手はエラーメッセージを返しませんでした。"};
// body: no message, gateway
inline constexpr std::array<std::string_view, 4> kBodyNoMessageGateway{
    "The AI gateway did not include an error message.", "对方未提供错误信息。", "對方未提供錯誤訊息。",
    "相手はエラーメッセージを返しませんでした。"};
// meaning 503, official
inline constexpr std::array<std::string_view, 4> kMeaning503Official{
    "HTTP 503 from ChatGPT means that its servers are temporarily unavailable or overloaded.",
    "ChatGPT 返回 503，通常表示其服务器暂时不可用或过载。",
    "ChatGPT 回傳 503，通常表示其伺服器暫時無法使用或過載。",
    "ChatGPT の 503 は、サーバーが一時的に利用できないか、過負荷であることを意味します。"};
// meaning backend, official
inline constexpr std::array<std::string_view, 4> kMeaningBackendOfficial{
    "ChatGPT's servers could not reach their own backend, or gave up waiting for it. This is a connectivity "
    "or timeout failure inside the ChatGPT service, not between Larkspan and ChatGPT.",
    "ChatGPT 的服务器无法连接其背后的后端，或等待其响应超时。中断发生在 ChatGPT 服务内部，而非 Larkspan 与 "
    "ChatGPT 之间。",
    "ChatGPT 的伺服器無法連線到其背後的後端，或等待回應逾時。中斷發生在 ChatGPT 服務內部，而非 Larkspan 與 "
    "ChatGPT 之間。",
    "ChatGPT "
    "のサーバーが背後のバックエンドに接続できなかったか、応答を待ちきれずにタイムアウトしました。切断が発生し"
    "ているのは ChatGPT のサービス内部で、Larkspan と ChatGPT の間ではありません。"};
// meaning edge, official
inline constexpr std::array<std::string_view, 4> kMeaningEdgeOfficial{
    "The edge layer in front of ChatGPT (for example Cloudflare) could not set up a secure connection to "
    "ChatGPT's own server. HTTP 525 and 526 mean that the TLS handshake or the certificate check failed, and "
    "HTTP 530 usually means that the server address could not be resolved. This is an availability problem "
    "on ChatGPT's side, not between Larkspan and ChatGPT.",
    "ChatGPT 前面的边缘层（例如 Cloudflare）无法与 ChatGPT 自己的服务器建立安全连接。HTTP 525、526 表示 TLS "
    "握手或证书校验失败，HTTP 530 通常表示服务器地址无法解析。问题出在 ChatGPT 一侧的可用性，而非 Larkspan "
    "与 ChatGPT 之间。",
    "ChatGPT 前方的邊緣層（例如 Cloudflare）無法與 ChatGPT 自己的伺服器建立安全連線。HTTP 525、526 表示 TLS "
    "交握或憑證驗證失敗，HTTP 530 通常表示伺服器位址無法解析。問題出在 ChatGPT 一側的可用性，而非 Larkspan "
    "與 ChatGPT 之間。",
    "ChatGPT の前段にあるエッジ層（Cloudflare など）が、ChatGPT "
    "自身のサーバーとの安全な接続を確立できませんでした。HTTP 525 と 526 は TLS "
    "ハンドシェイクまたは証明書の検証に失敗したことを、HTTP 530 "
    "は多くの場合サーバーのアドレスを解決できなかったことを示します。問題は ChatGPT "
    "側の可用性にあり、Larkspan と ChatGPT の間ではありません。"};
// meaning overloaded, official
inline constexpr std::array<std::string_view, 4> kMeaningOverloadedOfficial{
    "ChatGPT is currently overloaded and cannot process more requests.",
    "ChatGPT 当前处于过载状态，无法处理更多请求。", "ChatGPT 目前處於過載狀態，無法處理更多請求。",
    "ChatGPT は現在過負荷状態であり、これ以上のリクエストを処理できません。"};
// meaning internal, official
inline constexpr std::array<std::string_view, 4> kMeaningInternalOfficial{
    "ChatGPT's server encountered an internal error while handling the request. This is a fault on ChatGPT's "
    "side.",
    "ChatGPT 的服务器在处理此次请求时发生了内部错误。问题出在 ChatGPT 一侧。",
    "ChatGPT 的伺服器在處理此次請求時發生了內部錯誤。問題出在 ChatGPT 一側。",
    "ChatGPT のサーバーで、このリクエストの処理中に内部エラーが発生しました。問題は ChatGPT 側にあります。"};
// meaning 503, gateway
inline constexpr std::array<std::string_view, 4> kMeaning503Gateway{
    "HTTP 503 from an AI gateway most often means the AI gateway has no usable upstream account or channel "
    "left for this model right now: its account pool is drained, the channels behind it are disabled, or "
    "every one of them is inside a rate-limit window. A transient overload on the AI gateway returns the "
    "same code.",
    "AI 网关返回 "
    "503，通常表示该模型当前无可用的上游账号或渠道：号池已用完、渠道被停用，或全部处于限流窗口内。AI "
    "网关临时过载时也会返回同样的状态码。",
    "AI 閘道回傳 "
    "503，通常表示該模型目前無可用的上游帳號或渠道：帳號池已用完、渠道被停用，或全部處於限流時段內。AI "
    "閘道暫時過載時也會回傳同樣的狀態碼。",
    "AI ゲートウェイの 503 "
    "は、多くの場合、このモデルで利用できる上流のアカウントやチャネルが現在ないことを意味します。アカウントプ"
    "ールが尽きた、チャネルが無効になっている、すべてがレート制限中である、のいずれかです。AI "
    "ゲートウェイの一時的な過負荷でも同じコードが返ります。"};
// meaning backend, gateway
inline constexpr std::array<std::string_view, 4> kMeaningBackendGateway{
    "The AI gateway could not reach its own upstream backend, or gave up waiting for it. This is a "
    "connectivity or timeout failure between the AI gateway and the model backend, not between Larkspan and "
    "the AI gateway.",
    "AI 网关无法连接其背后的模型后端，或等待其响应超时。中断发生在 AI 网关与模型后端之间，而非 Larkspan 与 "
    "AI 网关之间。",
    "AI 閘道無法連線到其背後的模型後端，或等待回應逾時。中斷發生在 AI 閘道與模型後端之間，而非 Larkspan 與 "
    "AI 閘道之間。",
    "AI "
    "ゲートウェイが背後のモデルのバックエンドに接続できなかったか、応答を待ちきれずにタイムアウトしました。切"
    "断が発生しているのは AI ゲートウェイとモデルのバックエンドの間で、Larkspan と AI "
    "ゲートウェイの間ではありません。"};
// meaning edge, gateway
inline constexpr std::array<std::string_view, 4> kMeaningEdgeGateway{
    "The edge layer in front of the AI gateway (for example Cloudflare) could not set up a secure connection "
    "to the AI gateway's own server. HTTP 525 and 526 mean that the TLS handshake or the certificate check "
    "failed, and HTTP 530 usually means that the AI gateway's server address could not be resolved. This is "
    "a configuration or availability problem on the AI gateway's side, not between Larkspan and the AI "
    "gateway.",
    "AI 网关前面的边缘层（例如 Cloudflare）无法与 AI 网关自己的服务器建立安全连接。HTTP 525、526 表示 TLS "
    "握手或证书校验失败，HTTP 530 通常表示 AI 网关的服务器地址无法解析。问题出在 AI "
    "网关一侧的配置或可用性，而非 Larkspan 与 AI 网关之间。",
    "AI 閘道前方的邊緣層（例如 Cloudflare）無法與 AI 閘道自己的伺服器建立安全連線。HTTP 525、526 表示 TLS "
    "交握或憑證驗證失敗，HTTP 530 通常表示 AI 閘道的伺服器位址無法解析。問題出在 AI "
    "閘道一側的設定或可用性，而非 Larkspan 與 AI 閘道之間。",
    "AI ゲートウェイの前段にあるエッジ層（Cloudflare など）が、AI "
    "ゲートウェイ自身のサーバーとの安全な接続を確立できませんでした。HTTP 525 と 526 は TLS "
    "ハンドシェイクまたは証明書の検証に失敗したことを、HTTP 530 は多くの場合 AI "
    "ゲートウェイのサーバーアドレスを解決できなかったことを示します。問題は AI "
    "ゲートウェイ側の設定または可用性にあり、Larkspan と AI ゲートウェイの間ではありません。"};
// meaning overloaded, gateway
inline constexpr std::array<std::string_view, 4> kMeaningOverloadedGateway{
    "The AI gateway is currently overloaded and cannot process more requests.",
    "AI 网关当前处于过载状态，无法处理更多请求。", "AI 閘道目前處於過載狀態，無法處理更多請求。",
    "AI ゲートウェイは現在過負荷状態であり、これ以上のリクエストを処理できません。"};
// meaning internal, gateway
inline constexpr std::array<std::string_view, 4> kMeaningInternalGateway{
    "The AI gateway's server encountered an internal error while handling the request. This is a server-side "
    "fault at the AI gateway.",
    "AI 网关的服务器在处理此次请求时发生了内部错误。问题出在 AI 网关的服务器上。",
    "AI 閘道的伺服器在處理此次請求時發生了內部錯誤。問題出在 AI 閘道的伺服器上。",
    "AI ゲートウェイのサーバーで、このリクエストの処理中に内部エラーが発生しました。問題は AI "
    "ゲートウェイのサーバー側にあります。"};
// where: stopped before, official
inline constexpr std::array<std::string_view, 4> kWhereStoppedBeforeOfficial{
    "The Larkspan local proxy forwarded the request successfully, but the request did not reach ChatGPT's "
    "application.",
    "Larkspan 本地代理转发正常，但请求未能到达 ChatGPT 的应用服务。",
    "Larkspan 本機代理轉送正常，但請求未能送達 ChatGPT 的應用服務。",
    "Larkspan のローカルプロキシは正常に転送しましたが、リクエストは ChatGPT "
    "のアプリケーションに届いていません。"};
// where: failed there, official
inline constexpr std::array<std::string_view, 4> kWhereFailedThereOfficial{
    "The request reached ChatGPT and failed there; the Larkspan local proxy forwarded it successfully.",
    "请求已送达 ChatGPT，并在 ChatGPT 处失败，Larkspan 本地代理转发正常。",
    "請求已送達 ChatGPT，並在 ChatGPT 處失敗，Larkspan 本機代理轉送正常。",
    "リクエストは ChatGPT に届いたうえで失敗しています。Larkspan のローカルプロキシは正常に転送しました。"};
// where: stopped before, gateway
inline constexpr std::array<std::string_view, 4> kWhereStoppedBeforeGateway{
    "The Larkspan local proxy forwarded the request successfully, but the request did not reach the AI "
    "gateway's application.",
    "Larkspan 本地代理转发正常，但请求未能到达 AI 网关的应用服务。",
    "Larkspan 本機代理轉送正常，但請求未能送達 AI 閘道的應用服務。",
    "Larkspan のローカルプロキシは正常に転送しましたが、リクエストは AI "
    "ゲートウェイのアプリケーションに届いていません。"};
// where: failed there, gateway
inline constexpr std::array<std::string_view, 4> kWhereFailedThereGateway{
    "The request reached the AI gateway and failed there; the Larkspan local proxy forwarded it "
    "successfully.",
    "请求已送达 AI 网关，并在 AI 网关处失败，Larkspan 本地代理转发正常。",
    "請求已送達 AI 閘道，並在 AI 閘道處失敗，Larkspan 本機代理轉送正常。",
    "リクエストは AI ゲートウェイに届いたうえで失敗しています。Larkspan "
    "のローカルプロキシは正常に転送しました。"};
// Unlike the tables above, whose bare {} slots are filled by position, this one names its slots,
// so each translation can place them where its grammar wants; the Chinese and Japanese texts put
// the endpoint in brackets. The names must be matched letter for letter, including the space in
// {status part}. No separator stands between {model} and {status part}, so the inserted text has
// to bring its own, and an empty insert still reads "model: m; cause: ...". The text ends with
// {cause} and adds no full stop after it.
inline constexpr std::array<std::string_view, 4> kFailedContext{
    "Larkspan local proxy failed while handling Codex endpoint {endpoint}. Provider: {provider}; model: "
    "{model}{status part}; cause: {cause}",
    "Larkspan 本地代理未能处理此次 Codex 请求（{endpoint}）。连接：{provider}；模型：{model}{status "
    "part}；原因：{cause}",
    "Larkspan 本機代理未能處理此次 Codex 請求（{endpoint}）。連線：{provider}；模型：{model}{status "
    "part}；原因：{cause}",
    "Larkspan のローカルプロキシがこの Codex "
    "リクエスト（{endpoint}）を処理できませんでした。接続：{provider}／モデル：{model}{status "
    "part}／原因：{cause}"};
// Begins with the separator that the context text leaves out before {status part}, in the style
// each language uses there: a semicolon in English and Chinese, a slash in Japanese. With status
// 502 and a model called m, the English context reads "model: m; upstream_status: HTTP 502; cause:
// ...". When there is no upstream status, the fitting insert is an empty string, because this text
// with an empty {status} would leave "HTTP" without a number.
inline constexpr std::array<std::string_view, 4> kFailedStatusPart{
    "; upstream_status: HTTP {status}", "；上游 HTTP {status}", "；上游 HTTP {status}",
    "／上流 HTTP {status}"};
// The notices come in pairs, one pair for each OfficialFirstReason kind: a sentence that says why
// the conversation was moved, and a hint that says how it gets back to ChatGPT. {provider} is the
// destination that received the conversation, not the official account it left. It closes the
// sentence in English and Chinese but stands before the verb in Japanese, so code must not build
// the sentence by appending the name.
inline constexpr std::array<std::string_view, 4> kNoticeSignInRejectedSentence{
    "OpenAI did not accept this computer's ChatGPT sign-in, so Official first sent this conversation to "
    "{provider}.",
    "OpenAI 未接受这台电脑的 ChatGPT 登录，官方优先已将此对话改发至 {provider}。",
    "OpenAI 未接受這台電腦的 ChatGPT 登入，官方優先已將此對話改送至 {provider}。",
    "OpenAI がこのコンピューターの ChatGPT ログインを受け付けなかったため、公式優先によりこの会話の送信先を "
    "{provider} に切り替えました。"};
// The order of the two actions matters to the reader: sign in first, then press Refresh, after
// which the next request is said to return to ChatGPT. The used-up and not-read hints ask for no
// action at all, so they cannot stand in for this one. The text quotes the labels Official quota
// and Refresh, translated in each language, and should change together with those labels on
// Larkspan Home.
inline constexpr std::array<std::string_view, 4> kNoticeSignInRejectedHint{
    "Sign in to ChatGPT again, then press Refresh under Official quota on Larkspan Home; the next request "
    "goes back to ChatGPT.",
    "请重新登录 ChatGPT，然后在 Larkspan 首页的「官方额度」中点击「刷新」，下一次请求将回到官方。",
    "請重新登入 ChatGPT，然後在 Larkspan 首頁的「官方額度」中點選「重新整理」，下一次請求將回到官方。",
    "ChatGPT にログインし直してから、Larkspan "
    "のホームの「公式の利用枠」で「更新」を押してください。次のリクエストから公式に戻ります。"};
// Names no window and no percentage, because a used-up quota needs no figure to explain the move;
// {provider} is the only slot. Figures belong to the below-reserve sentence, which has to explain
// why a quota that still has something left was passed over.
inline constexpr std::array<std::string_view, 4> kNoticeQuotaUsedUpSentence{
    "Your ChatGPT quota is used up, so Official first sent this conversation to {provider}.",
    "ChatGPT 额度已用完，官方优先已将此对话改发至 {provider}。",
    "ChatGPT 額度已用完，官方優先已將此對話改送至 {provider}。",
    "ChatGPT の利用枠を使い切ったため、公式優先によりこの会話の送信先を {provider} に切り替えました。"};
// Speaks of a condition that ends by itself, so it tells the user to wait and not to do anything.
// The Chinese and Japanese texts state that the return is automatic, while the English leaves it
// implied. It has no slots, and in particular gives no reset time.
inline constexpr std::array<std::string_view, 4> kNoticeQuotaUsedUpHint{
    "It goes back to ChatGPT once the quota resets.", "额度重置后会自动回到 ChatGPT。",
    "額度重置後會自動回到 ChatGPT。", "利用枠がリセットされると、自動的に ChatGPT に戻ります。"};
// Reports that a reading is absent, which is different from a quota that is low or empty, so the
// wording must not suggest that anything has been used up. It is also narrower than the hard-stop
// text for the same kind, which covers a reading that has grown too old as well as one that does
// not exist.
inline constexpr std::array<std::string_view, 4> kNoticeQuotaNotReadSentence{
    "Larkspan has not read your ChatGPT quota yet, so Official first sent this conversation to {provider}.",
    "Larkspan 尚未读取到 ChatGPT 额度，官方优先已先将此对话发送至 {provider}。",
    "Larkspan 尚未讀取到 ChatGPT 額度，官方優先已先將此對話送至 {provider}。",
    "Larkspan がまだ ChatGPT の利用枠を読み取れていないため、公式優先によりこの会話の送信先を {provider} "
    "に切り替えました。"};
// The condition named here is that a reading arrives, not that the quota has any particular size.
// If the reading then shows a used-up quota or one below the reserve, those cases have kinds and
// texts of their own. Like the used-up hint, it asks nothing of the user.
inline constexpr std::array<std::string_view, 4> kNoticeQuotaNotReadHint{
    "It goes back to ChatGPT once the quota has been read.", "读取到额度后会自动回到 ChatGPT。",
    "讀取到額度後會自動回到 ChatGPT。", "利用枠を読み取った後、自動的に ChatGPT に戻ります。"};
// The percent signs are part of the template, so the numbers must come in bare. With window
// weekly, 12 remaining, a reserve of 15 and a provider P, the English reads "Your ChatGPT weekly
// quota is down to 12% (reserve 15%), so Official first sent this conversation to P." {window} has
// to come from the kNoticeWindow tables: the Japanese sentence has no 枠 after the slot and relies
// on the window text to supply it.
inline constexpr std::array<std::string_view, 4> kNoticeBelowReserveSentence{
    "Your ChatGPT {window} quota is down to {remaining}% (reserve {reserve}%), so Official first sent this "
    "conversation to {provider}.",
    "ChatGPT {window}额度仅剩 {remaining}%（保留比例 {reserve}%），官方优先已将此对话改发至 {provider}。",
    "ChatGPT {window}額度僅剩 {remaining}%（保留比例 {reserve}%），官方優先已將此對話改送至 {provider}。",
    "ChatGPT の{window}が残り {remaining}%（確保率 "
    "{reserve}%）になったため、公式優先によりこの会話の送信先を {provider} に切り替えました。"};
// Here the user can end the move by changing a setting. With 12% left and a reserve of 15,
// lowering the reserve to 10 puts the quota above the line again, and the text promises the return
// for the next request. It points to the ChatGPT Account page and not to Home, where the sign-in
// hint sends the user.
inline constexpr std::array<std::string_view, 4> kNoticeBelowReserveHint{
    "To continue using ChatGPT, lower the reserve on the ChatGPT Account page in Larkspan; the next request "
    "goes back to ChatGPT.",
    "如需继续使用 ChatGPT，请在 Larkspan 的「ChatGPT 账号」页调低保留比例，下一次请求将回到官方。",
    "如需繼續使用 ChatGPT，請在 Larkspan 的「ChatGPT 帳號」頁調低保留比例，下一次請求將回到官方。",
    "ChatGPT を使い続けるには、Larkspan の「ChatGPT "
    "アカウント」ページで確保率を下げてください。次のリクエストから公式に戻ります。"};
// Window text for window 0 in the notices. The leading space in the Japanese entry is needed: it
// separates the preceding の from the digit, giving "ChatGPT の 5 時間枠が残り 12%". Trimming the entry,
// or tidying it to match the weekly and monthly ones, would close that gap. The entry also carries
// the 枠 that the notice sentence lacks.
inline constexpr std::array<std::string_view, 4> kNoticeWindow0{"5-hour", "5 小时", "5 小時", " 5 時間枠"};
// Window 1. The words are written for the middle of a sentence, hence the lower-case English. The
// Chinese entries join directly to the word for quota that follows the slot, as in "ChatGPT 本周额度仅剩
// 12%", so they need no space at either end.
inline constexpr std::array<std::string_view, 4> kNoticeWindow1{"weekly", "本周", "本週", "週間枠"};
// Window 2, the highest value OfficialFirstReason documents. The Simplified and Traditional
// entries happen to be equal, but both must stay, since the position in the array is the language
// index. Dropping one would move the Japanese text to index 2 and leave index 3 empty, and the
// array would still compile.
inline constexpr std::array<std::string_view, 4> kNoticeWindow2{"monthly", "本月", "本月", "月間枠"};
// The hard-stop sentence writes 枠 itself after {window}, so the Japanese entry here stops at 時間,
// and the two together give "5 時間枠". Using the notice table instead would print 枠 twice. This
// table also serves as the fallback in hard_stop_reply for a window value above 2.
inline constexpr std::array<std::string_view, 4> kHardStopWindow0{"5-hour", "5 小时", "5 小時", "5 時間"};
// Differs from kNoticeWindow1 only in Japanese, where 週間 leaves the closing 枠 to the sentence.
// Both routes end in the same words, 週間枠, so a change to either the sentence or the window table
// has to be made with the other in view.
inline constexpr std::array<std::string_view, 4> kHardStopWindow1{"weekly", "本周", "本週", "週間"};
// As with the other two windows, hard_stop_reply looks this text up whatever the kind is, but it
// becomes visible only in the below-reserve sentence, because the other three hard-stop sentences
// have no {window} slot.
inline constexpr std::array<std::string_view, 4> kHardStopWindow2{"monthly", "本月", "本月", "月間"};
// Entry 0 of the sentence list in hard_stop_reply, which also makes it the text for a kind outside
// the four known values. It shares its cause with the notice of the same kind but names no
// provider, since a refused request goes to no other connection.
inline constexpr std::array<std::string_view, 4> kHardStopSignInRejectedSentence{
    "OpenAI did not accept this computer's ChatGPT sign-in.", "OpenAI 未接受这台电脑的 ChatGPT 登录。",
    "OpenAI 未接受這台電腦的 ChatGPT 登入。",
    "OpenAI がこのコンピューターの ChatGPT ログインを受け付けませんでした。"};
// Chosen by the same kind index as the sentence before it, so the two always appear together. It
// ends by asking the user to try again because the refused request is not kept or resent by
// hard_stop_reply. The text is used without filling, so anything in braces would be shown as
// typed.
inline constexpr std::array<std::string_view, 4> kHardStopSignInRejectedAdvice{
    "Please sign in to ChatGPT again and refresh the quota in Larkspan, then try again.",
    "请重新登录 ChatGPT，并在 Larkspan 中刷新额度后重试。",
    "請重新登入 ChatGPT，並在 Larkspan 中重新整理額度後重試。",
    "ChatGPT にログインし直し、Larkspan で利用枠を更新してから、もう一度お試しください。"};
// The four entries are separated only by commas between string literals. If a comma is lost, the
// compiler joins two neighbouring translations into one, the later languages move down an index,
// and the last entry becomes an empty string without an error. This applies to every table here,
// and most of all to the long ones whose entries span several literals.
inline constexpr std::array<std::string_view, 4> kHardStopQuotaUsedUpSentence{
    "Your ChatGPT quota is used up.", "ChatGPT 额度已用完。", "ChatGPT 額度已用完。",
    "ChatGPT の利用枠を使い切りました。"};
// Offers two ways on: another connection right now, or waiting for the reset. Unlike the
// below-reserve advice it does not mention the reserve, because lowering a reserve frees nothing
// when the quota itself is gone.
inline constexpr std::array<std::string_view, 4> kHardStopQuotaUsedUpAdvice{
    "To continue, switch to an AI gateway connection or wait for the quota to reset.",
    "如需继续，请改用 AI 网关连接，或等待额度重置。", "如需繼續，請改用 AI 閘道連線，或等待額度重置。",
    "続けるには、AI ゲートウェイの接続に切り替えるか、利用枠のリセットをお待ちください。"};
// One kind covers two situations here, no reading at all and a reading that is too old, and the
// sentence names both because the reader cannot tell which applies. The 10 minutes are written
// into each of the four strings and are not a slot, so a different age limit means editing every
// language.
inline constexpr std::array<std::string_view, 4> kHardStopQuotaNotReadSentence{
    "Larkspan cannot confirm your ChatGPT quota: there is no reading, or the last reading is more than 10 "
    "minutes old.",
    "Larkspan 无法确认 ChatGPT 额度：没有读数，或读数已超过 10 分钟未更新。",
    "Larkspan 無法確認 ChatGPT 額度：沒有讀數，或讀數已超過 10 分鐘未更新。",
    "Larkspan は ChatGPT の利用枠を確認できません。読み取りがないか、最後の読み取りから 10 "
    "分以上経過しています。"};
// A fresh reading cures both situations named in the sentence, so Refresh comes first and the
// gateway connection is the way to go on without waiting. The quoted labels are the same ones the
// sign-in notice uses, and the two texts should keep the same wording for them.
inline constexpr std::array<std::string_view, 4> kHardStopQuotaNotReadAdvice{
    "Please press Refresh under Official quota in Larkspan, then try again. To continue right away, switch "
    "to an AI gateway connection.",
    "请在 Larkspan 的「官方额度」中点击「刷新」后重试；如需立即继续，请改用 AI 网关连接。",
    "請在 Larkspan 的「官方額度」中點選「重新整理」後重試；如需立即繼續，請改用 AI 閘道連線。",
    "Larkspan の「公式の利用枠」で「更新」を押してから、もう一度お試しください。すぐに続けるには、AI "
    "ゲートウェイの接続に切り替えてください。"};
// The three slots are exactly the names hard_stop_reply supplies; a {provider} slot, as in the
// notice, would have no value there. "At or below" includes equality, which also keeps the
// sentence true after rounding: 14.6% left with a reserve of 15 is shown as 15% against 15%. The
// Japanese text supplies 枠 after {window}, so it needs the kHardStopWindow tables.
inline constexpr std::array<std::string_view, 4> kHardStopBelowReserveSentence{
    "Your ChatGPT {window} quota is down to {remaining}%, at or below the hard reserve of {reserve}%.",
    "ChatGPT {window}额度仅剩 {remaining}%，已到达硬性保留比例 {reserve}%。",
    "ChatGPT {window}額度僅剩 {remaining}%，已到達硬性保留比例 {reserve}%。",
    "ChatGPT の{window}枠が残り {remaining}% となり、厳格な確保率 {reserve}% に達しました。"};
// Gives three ways out, one more than the used-up advice plus a choice between two settings:
// change the connection, lower the reserve, or turn Hard stop off. With 12% left and a reserve of
// 15, a reserve of 10 would no longer be reached. The text carries no figures of its own because
// it is joined to the message unfilled.
inline constexpr std::array<std::string_view, 4> kHardStopBelowReserveAdvice{
    "To continue, switch to an AI gateway connection, or lower the reserve or turn off Hard stop on the "
    "ChatGPT Account page in Larkspan.",
    "如需继续，请改用 AI 网关连接，或在 Larkspan 的「ChatGPT 账号」页调低保留比例或关闭硬性停用。",
    "如需繼續，請改用 AI 閘道連線，或在 Larkspan 的「ChatGPT 帳號」頁調低保留比例或關閉硬性停用。",
    "続けるには、AI ゲートウェイの接続に切り替えるか、Larkspan の「ChatGPT "
    "アカウント」ページで確保率を下げるか厳格停止をオフにしてください。"};
// The middle part of each refusal, the same for all four kinds: the reason comes before it and the
// advice after it. Each part is therefore a full sentence with its own closing mark. The claim
// that nothing was sent to OpenAI holds only while the refusal replaces the forward, so a caller
// must not return this reply after a request has gone out.
inline constexpr std::array<std::string_view, 4> kHardStopSentence{
    "Hard stop is on, so Larkspan rejected this request; nothing was sent to OpenAI.",
    "硬性停用已打开，Larkspan 已拒绝此请求，未向 OpenAI 发送任何内容。",
    "硬性停用已開啟，Larkspan 已拒絕此請求，未向 OpenAI 傳送任何內容。",
    "厳格停止がオンのため、Larkspan はこのリクエストを拒否しました。OpenAI には何も送信していません。"};

}  // namespace larkspan::proxy::relay::texts
