// The four language variants of every proxy text (English, Simplified
// Chinese, Traditional Chinese, Japanese). Placeholders are written as
// {name}; messages.cpp fills them. Internal to the messages module.
#pragma once

#include <array>
#include <string_view>

namespace larkspan::proxy::core::tables {

using Texts = std::array<std::string_view, 4>;

// format_localized_pair: prefix and detail
inline constexpr Texts k_format_localized_pair_0 = {"Stream error: {detail}", "流式响应发生错误：{detail}",
                                                    "串流回應發生錯誤：{detail}",
                                                    "ストリーミング応答でエラーが発生しました：{detail}"};
// account_route_error_text: no account route (path)
inline constexpr Texts k_account_route_error_text_0 = {
    "Larkspan has no account route for {path}", "Larkspan 不提供 {path} 的账号路由",
    "Larkspan 不提供 {path} 的帳號路由", "Larkspan には {path} のアカウント用ルートがありません"};
// account_route_error_text: backend request failed (detail)
inline constexpr Texts k_account_route_error_text_1 = {
    "ChatGPT backend request failed: {detail}", "发送至 ChatGPT 后端的请求失败：{detail}",
    "送至 ChatGPT 後端的請求失敗：{detail}", "ChatGPT のバックエンドへのリクエストに失敗しました：{detail}"};
// account_route_error_text: backend upgrade failed (detail)
inline constexpr Texts k_account_route_error_text_2 = {
    "ChatGPT backend upgrade failed: {detail}", "ChatGPT 后端的 WebSocket 升级失败：{detail}",
    "ChatGPT 後端的 WebSocket 升級失敗：{detail}",
    "ChatGPT のバックエンドで WebSocket へのアップグレードに失敗しました：{detail}"};
// account_route_error_text: upgrade refused
inline constexpr Texts k_account_route_error_text_3 = {
    "only the Codex remote-control WebSocket may upgrade through Larkspan",
    "经过 Larkspan 的请求中，只有 Codex 远程控制的 WebSocket 可以升级协议",
    "經過 Larkspan 的請求中，只有 Codex 遠端控制的 WebSocket 可以升級協定",
    "Larkspan 経由でプロトコルをアップグレードできるのは、Codex のリモートコントロール用 WebSocket だけです"};
// account_route_error_text: server token missing
inline constexpr Texts k_account_route_error_text_4 = {
    "the remote-control WebSocket requires the enrollment server token",
    "远程控制的 WebSocket 必须携带注册时签发的 server token",
    "遠端控制的 WebSocket 必須攜帶註冊時簽發的 server token",
    "リモートコントロールの WebSocket には、登録時に発行された server token が必要です"};
// account_route_error_text: placeholder is no credential
inline constexpr Texts k_account_route_error_text_5 = {
    "the takeover placeholder is not a credential", "接管用的占位符不是凭据", "接管用的佔位符不是憑證",
    "引き継ぎ用のプレースホルダーは認証情報ではありません"};
// account_route_error_text: connection cannot upgrade
inline constexpr Texts k_account_route_error_text_6 = {"this connection cannot be upgraded",
                                                       "此连接无法升级协议", "此連線無法升級協定",
                                                       "この接続はアップグレードできません"};
// local_cli_task_failed_text: label (the builder writes the label, ": " and the detail)
inline constexpr Texts k_local_cli_task_failed_text_0 = {
    "The local CLI task could not be completed. Details", "本地 CLI 任务未能完成。详情",
    "本機 CLI 任務未能完成。詳情", "ローカル CLI のタスクを完了できませんでした。詳細"};
// diagnostic_saved_text: message
inline constexpr Texts k_diagnostic_saved_text_0 = {
    "{count} tool result(s) have no valid call_id, so Larkspan cannot tell which tool call they belong to; "
    "the request was stopped locally and nothing was sent upstream. {diagnostic sentence}",
    "有 {count} 个工具结果缺少有效的 call_id，Larkspan "
    "无法判断它们属于哪个工具调用，因此此次请求已在本机停止，未向上游发送任何内容。{diagnostic sentence}",
    "有 {count} 個工具結果缺少有效的 call_id，Larkspan "
    "無法判斷它們屬於哪個工具呼叫，因此此次請求已在本機停止，未向上游送出任何內容。{diagnostic sentence}",
    "{count} 件のツール結果に有効な call_id がなく、Larkspan "
    "にはどのツール呼び出しの結果か判断できません。このリクエストはローカルで停止し、上流には何も送信していま"
    "せん。{diagnostic sentence}"};
// diagnostic_saved_text: diagnostic saved
inline constexpr Texts k_diagnostic_saved_text_1 = {
    "A redacted diagnostic was saved. Please open Larkspan → Optimize → Copy latest diagnosis and send it, "
    "with the steps that triggered this, to the Larkspan maintainers as a bug report.",
    "已保存一份脱敏诊断：请打开 Larkspan →「检查修复」→「复制报告」，将诊断连同触发问题的步骤一并发送给 "
    "Larkspan 维护者，以报告此问题。",
    "已儲存一份去識別化的診斷：請開啟 Larkspan "
    "→「檢查修復」→「複製報告」，將診斷連同觸發問題的步驟一併傳送給 Larkspan 維護者，以回報此問題。",
    "マスク済みの診断を保存しました。Larkspan "
    "→「最適化」→「最新の診断をコピー」でコピーし、発生までの手順と一緒に Larkspan "
    "のメンテナーへ不具合として送ってください。"};
// diagnostic_saved_text: diagnostic not saved
inline constexpr Texts k_diagnostic_saved_text_2 = {
    "The redacted diagnostic could not be saved. Please send this error, with the steps that triggered it, "
    "to the Larkspan maintainers as a bug report.",
    "未能保存脱敏诊断；请将此错误和触发问题的步骤一并发送给 Larkspan 维护者，以报告此问题。",
    "未能儲存去識別化的診斷；請將此錯誤和觸發問題的步驟一併傳送給 Larkspan 維護者，以回報此問題。",
    "マスク済みの診断を保存できませんでした。このエラーと発生までの手順を Larkspan "
    "のメンテナーへ不具合として送ってください。"};
// body_wait_timeout_text: message
inline constexpr Texts k_body_wait_timeout_text_0 = {
    "the response body did not arrive within {seconds}s after the upstream sent its headers",
    "上游已返回响应头，但响应体在 {seconds} 秒内未送达", "上游已回傳標頭，但回應內容在 {seconds} 秒內未送達",
    "上流はヘッダーを返しましたが、レスポンス本文が {seconds} 秒以内に届きませんでした"};
// web_search_failed_text: prefix and detail
inline constexpr Texts k_web_search_failed_text_0 = {"Web search failed: {detail}", "联网搜索失败：{detail}",
                                                     "網路搜尋失敗：{detail}",
                                                     "Web 検索に失敗しました：{detail}"};
// compaction_failure_reason: `RequestFailed`
inline constexpr Texts k_compaction_failure_reason_0 = {"summary request failed: {error}",
                                                        "摘要请求失败：{error}", "摘要請求失敗：{error}",
                                                        "要約のリクエストが失敗しました：{error}"};
// compaction_failure_reason: `UpstreamStatus`
inline constexpr Texts k_compaction_failure_reason_1 = {
    "upstream HTTP {status}: {detail}", "上游返回了 HTTP {status}：{detail}",
    "上游回傳了 HTTP {status}：{detail}", "上流が HTTP {status} を返しました：{detail}"};
// compaction_failure_reason: `NotParseable`
inline constexpr Texts k_compaction_failure_reason_2 = {"summary response was not parseable",
                                                        "无法解析摘要响应", "無法解析摘要回應",
                                                        "要約のレスポンスを解析できませんでした"};
// compaction_failure_reason: `NotCompleted`
inline constexpr Texts k_compaction_failure_reason_3 = {
    "summary response did not complete (status: {status})", "摘要未能完整生成（status：{status}）",
    "摘要未能完整產生（status：{status}）", "要約が最後まで生成されませんでした（status：{status}）"};
// compaction_failure_reason: `ModelError`
inline constexpr Texts k_compaction_failure_reason_4 = {
    "summary model returned an error: {detail}", "摘要模型返回了错误：{detail}", "摘要模型回報錯誤：{detail}",
    "要約モデルがエラーを返しました：{detail}"};
// compaction_failure_reason: `NoText`
inline constexpr Texts k_compaction_failure_reason_5 = {"summary model returned no text",
                                                        "摘要模型未返回文字", "摘要模型未回傳文字",
                                                        "要約モデルがテキストを返しませんでした"};
// first_byte_timeout_text: no headers
inline constexpr Texts k_first_byte_timeout_text_0 = {
    "the streaming response's first byte did not arrive within {seconds}s (the upstream sent no response "
    "headers)",
    "流式响应 {seconds} 秒内未收到首包（上游未返回响应头）",
    "串流回應 {seconds} 秒內未收到第一筆資料（上游未回傳回應標頭）",
    "ストリーミング応答の最初のデータが {seconds} "
    "秒以内に届きませんでした（上流がレスポンスヘッダーを返していません）"};
// first_byte_timeout_text: headers, no data
inline constexpr Texts k_first_byte_timeout_text_1 = {
    "the streaming response's first byte did not arrive within {seconds}s (the upstream sent headers but no "
    "data)",
    "流式响应 {seconds} 秒内未收到首包（上游已返回响应头，但未发送数据）",
    "串流回應 {seconds} 秒內未收到第一筆資料（上游已回傳標頭，但未送出資料）",
    "ストリーミング応答の最初のデータが {seconds} "
    "秒以内に届きませんでした（上流はヘッダーを返しましたが、データがありません）"};
// held_stream_timeout_text: headers and the held start of a Responses stream, no content
inline constexpr Texts k_held_stream_timeout_text_0 = {
    "the streaming response's content did not arrive within {seconds}s (the upstream sent headers and the "
    "start of the response but no content)",
    "流式响应 {seconds} 秒内未收到内容（上游已返回响应头和响应开始事件，但未发送内容）",
    "串流回應 {seconds} 秒內未收到內容（上游已回傳標頭與回應開始事件，但未送出內容）",
    "ストリーミング応答の内容が {seconds} "
    "秒以内に届きませんでした（上流はヘッダーと応答の開始を返しましたが、内容がありません）"};
// judge_text_limit_text: message
inline constexpr Texts k_judge_text_limit_text_0 = {
    "Please provide a nonempty {field} of at most 32000 bytes", "{field} 不能为空，最长 32000 字节",
    "{field} 不能為空，最長 32000 位元組", "{field} は空にせず、32000 バイト以内で指定してください"};
// goal_guard_texts: register a check
inline constexpr Texts k_goal_guard_texts_0 = {
    "Larkspan goal guard: before working on this goal, please decide how its completion will be proven. Find "
    "how this project verifies work (AGENTS.md, CI configuration, package scripts), then call "
    "goal_register_check once with the completion criteria and one shell command that exits 0 only when they "
    "hold. You may read files first. Larkspan runs the command when you mark the goal complete.",
    "Larkspan "
    "目标护栏：开始推进这个目标之前，请先确定如何证明它已完成。请查明本项目的验证方式（AGENTS.md、CI "
    "配置、package 脚本等），然后调用一次 goal_register_check，登记完成条件，以及一条仅在条件满足时以 0 "
    "退出的 shell 命令。可以先读取文件。您将目标标记为完成时，Larkspan 会运行这条命令。",
    "Larkspan "
    "目標護欄：開始推進這個目標之前，請先確定如何證明它已完成。請查明本專案的驗證方式（AGENTS.md、CI "
    "設定、package 指令碼等），然後呼叫一次 goal_register_check，登記完成條件，以及一條僅在條件滿足時以 0 "
    "結束的 shell 命令。可以先讀取檔案。您將目標標記為完成時，Larkspan 會執行這條命令。",
    "Larkspan "
    "の目標ガード：この目標に取りかかる前に、完了をどのように証明するかを決めてください。このプロジェクトの検"
    "証方法（AGENTS.md、CI の設定、package のスクリプトなど）を確認し、完了条件と、条件を満たすときだけ 0 "
    "で終了するシェルコマンドを goal_register_check "
    "で一度登録してください。先にファイルを読んでもかまいません。目標を完了にするとき、Larkspan "
    "がこのコマンドを実行します。"};
// nameless_tool_calls_text: message
inline constexpr Texts k_nameless_tool_calls_text_0 = {
    "Upstream returned {count} tool call(s) without a function name, leaving no usable tool call in this "
    "turn",
    "上游返回了 {count} 个缺少函数名的工具调用，此轮无可用的工具调用",
    "上游回傳了 {count} 個缺少函式名稱的工具呼叫，此輪無可用的工具呼叫",
    "上流が関数名のないツール呼び出しを {count} "
    "件返したため、このターンで利用できるツール呼び出しがありません"};
// official_catalog_unavailable_text: prefix and detail
inline constexpr Texts k_official_catalog_unavailable_text_0 = {
    "official model catalog unavailable: {detail}", "官方模型目录暂时无法获取：{detail}",
    "官方模型目錄暫時無法取得：{detail}", "公式のモデル一覧を取得できません：{detail}"};
// invalid_tool_arguments_text: message
inline constexpr Texts k_invalid_tool_arguments_text_0 = {
    "The tool call {quoted name} was not run because its arguments were cut off or were not valid JSON (for "
    "example, the output length limit was reached). Please retry this step in smaller parts.",
    "工具调用{quoted name}未执行：其参数在输出中途被截断，或不是有效的 "
    "JSON（例如已达到输出长度上限）。请将该步骤拆成更小的部分后重试。",
    "工具呼叫{quoted name}未執行：其參數在輸出中途被截斷，或不是有效的 "
    "JSON（例如已達輸出長度上限）。請將該步驟拆成較小的部分後重試。",
    "ツール呼び出し{quoted name}は実行されませんでした。引数が出力の途中で切れたか、有効な JSON "
    "ではありませんでした（出力長の上限に達した場合など）。手順を小さく分けて、もう一度お試しください。"};
// managed_dns_failure_text: resolver silent
inline constexpr Texts k_managed_dns_failure_text_0 = {
    "Cannot resolve the managed upstream host: the local DNS resolver did not answer within {seconds}s. "
    "Please check this computer's network connection.",
    "未能解析托管上游的主机名：本机 DNS 在 {seconds} 秒内未响应。请检查这台电脑的网络连接。",
    "未能解析託管上游的主機名稱：本機 DNS 在 {seconds} 秒內未回應。請檢查這台電腦的網路連線。",
    "マネージド上流のホスト名を解決できませんでした：ローカルの DNS が {seconds} "
    "秒以内に応答しませんでした。このコンピューターのネットワーク接続を確認してください。"};
// managed_dns_failure_text: lookup failed
inline constexpr Texts k_managed_dns_failure_text_1 = {
    "Cannot resolve the managed upstream host: DNS lookup failed ({detail})",
    "未能解析托管上游的主机名：DNS 查询失败（{detail}）",
    "未能解析託管上游的主機名稱：DNS 查詢失敗（{detail}）",
    "マネージド上流のホスト名を解決できませんでした：DNS の問い合わせに失敗しました（{detail}）"};
// build_response_failed_text: prefix and detail
inline constexpr Texts k_build_response_failed_text_0 = {"Failed to build response: {detail}",
                                                         "未能生成响应：{detail}", "未能產生回應：{detail}",
                                                         "レスポンスを組み立てられませんでした：{detail}"};
// search_bridge_stream_timeout_text: message
inline constexpr Texts k_search_bridge_stream_timeout_text_0 = {
    "Alpha Search bridge: the upstream event stream did not finish within {seconds}s",
    "Alpha Search 桥接：上游事件流未在 {seconds} 秒内传输完成，已超时",
    "Alpha Search 橋接：上游事件串流未在 {seconds} 秒內傳輸完成，已逾時",
    "Alpha Search ブリッジ：上流のイベントストリームが {seconds} 秒以内に完了せず、タイムアウトしました"};
// format_localized_pair_models: prefix and detail
inline constexpr Texts k_format_localized_pair_models_0 = {
    "Could not read this computer's ChatGPT login: {detail}", "未能读取这台电脑的 ChatGPT 登录：{detail}",
    "未能讀取這台電腦的 ChatGPT 登入：{detail}",
    "このコンピューターの ChatGPT ログインを読み取れませんでした：{detail}"};
// search_bridge_status_text: plain
inline constexpr Texts k_search_bridge_status_text_0 = {
    "upstream returned {status}: {detail}", "上游返回了 {status}：{detail}", "上游回傳了 {status}：{detail}",
    "上流が {status} を返しました：{detail}"};
// search_bridge_status_text: bridge
inline constexpr Texts k_search_bridge_status_text_1 = {
    "Alpha Search bridge: upstream returned {status}: {detail}",
    "Alpha Search 桥接：上游返回了 {status}：{detail}", "Alpha Search 橋接：上游回傳了 {status}：{detail}",
    "Alpha Search ブリッジ：上流が {status} を返しました：{detail}"};
// search_sources_status_text: message
inline constexpr Texts k_search_sources_status_text_0 = {
    "ChatGPT account: {account}; AI gateway bridge: {gateway}",
    "个人 ChatGPT 账号：{account}；AI 网关桥接：{gateway}",
    "個人 ChatGPT 帳號：{account}；AI 閘道橋接：{gateway}",
    "個人 ChatGPT アカウント：{account}／AI ゲートウェイブリッジ：{gateway}"};
// read_body_failed_text: prefix and detail
inline constexpr Texts k_read_body_failed_text_0 = {"Failed to read request body: {detail}",
                                                    "未能读取请求体：{detail}", "未能讀取請求內容：{detail}",
                                                    "リクエスト本文を読み取れませんでした：{detail}"};
// search_login_unreadable_text: prefix and detail
inline constexpr Texts k_search_login_unreadable_text_0 = {
    "Could not read this computer's ChatGPT login for search: {detail}",
    "搜索时未能读取这台电脑的 ChatGPT 登录：{detail}", "搜尋時未能讀取這台電腦的 ChatGPT 登入：{detail}",
    "検索のために、このコンピューターの ChatGPT ログインを読み取れませんでした：{detail}"};
// search_response_failed_text: read failed
inline constexpr Texts k_search_response_failed_text_0 = {
    "failed to read search response: {detail}", "未能读取搜索响应：{detail}", "未能讀取搜尋回應：{detail}",
    "検索レスポンスを読み取れませんでした：{detail}"};
// search_response_failed_text: parse failed
inline constexpr Texts k_search_response_failed_text_1 = {
    "failed to parse search response: {detail}", "未能解析搜索响应：{detail}", "未能解析搜尋回應：{detail}",
    "検索レスポンスを解析できませんでした：{detail}"};
// device_connection_rejected_text: message
inline constexpr Texts k_device_connection_rejected_text_0 = {
    "{service} no longer accepts this device's connection ({code}). Please open Larkspan and reconnect with "
    "a new connection code.",
    "{service} 不再接受这台设备的连接（{code}）。请打开 Larkspan，使用新的连接码重新连接。",
    "{service} 不再接受這台裝置的連線（{code}）。請開啟 Larkspan，使用新的連線碼重新連線。",
    "{service} はこのデバイスからの接続を受け付けなくなりました（{code}）。Larkspan "
    "を開いて、新しい接続コードで接続し直してください。"};
// device_connection_rejected_text: revoked
inline constexpr Texts k_device_connection_rejected_text_1 = {
    "{service} has ended this device's connection ({code}). Please open Larkspan and reconnect with a new "
    "connection code.",
    "{service} 已终止这台设备的连接（{code}）。请打开 Larkspan，使用新的连接码重新连接。",
    "{service} 已終止這台裝置的連線（{code}）。請開啟 Larkspan，使用新的連線碼重新連線。",
    "{service} はこのデバイスの接続を終了しました（{code}）。Larkspan "
    "を開いて、新しい接続コードで接続し直してください。"};
// completion_check_run_failed_text: message
inline constexpr Texts k_completion_check_run_failed_text_0 = {
    "Larkspan could not run the completion check `{command}`: {detail}. Please review this project's check "
    "command in Tasks.",
    "Larkspan 无法运行完成检查 `{command}`：{detail}。请在「任务总览」中检查该项目的检查命令。",
    "Larkspan 無法執行完成檢查 `{command}`：{detail}。請在「任務總覽」中檢查該專案的檢查命令。",
    "Larkspan は完了チェック `{command}` "
    "を実行できませんでした：{detail}。「作業の概要」でこのプロジェクトのチェックコマンドをご確認ください。"};
// completion_check_failed_text: main
inline constexpr Texts k_completion_check_failed_text_0 = {
    "The Larkspan completion check failed (attempt {attempt} of {attempts}). Check command: `{command}`, "
    "{outcome}.{output section}",
    "Larkspan 完成检查未通过（第 {attempt}/{attempts} 次）。检查命令：`{command}`，{outcome}。{output "
    "section}",
    "Larkspan 完成檢查未通過（第 {attempt}/{attempts} 次）。檢查命令：`{command}`，{outcome}。{output "
    "section}",
    "Larkspan の完了チェックが失敗しました（{attempt}/{attempts} "
    "回目）。チェックコマンド：`{command}`、{outcome}。{output section}"};
// completion_check_failed_text: outcome: exit
inline constexpr Texts k_completion_check_failed_text_1 = {"exit code {exit code}", "退出码 {exit code}",
                                                           "結束代碼 {exit code}", "終了コード {exit code}"};
// completion_check_failed_text: outcome: timeout
inline constexpr Texts k_completion_check_failed_text_2 = {"timed out after {seconds} seconds",
                                                           "{seconds} 秒后超时", "{seconds} 秒後逾時",
                                                           "{seconds} 秒でタイムアウトしました"};
// completion_check_failed_text: output label
inline constexpr Texts k_completion_check_failed_text_3 = {" End of the output:", "输出末尾：", "輸出末尾：",
                                                           "出力の末尾："};
// completion_check_failed_text: hint: attempts left
inline constexpr Texts k_completion_check_failed_text_4 = {
    "The goal cannot be marked complete until this check passes. Please keep working on the goal and mark it "
    "complete again once the check passes. Do not modify, skip or weaken the check command.",
    "检查通过之前，目标不能标记为完成。请继续推进目标，检查通过后再标记完成。请勿修改、跳过或弱化检查命令。",
    "檢查通過之前，目標不能標記為完成。請繼續推進目標，檢查通過後再標記完成。請勿修改、略過或弱化檢查命令。",
    "このチェックに合格するまで、目標を完了にできません。目標の作業を続け、チェックに合格してから完了にしてく"
    "ださい。チェックコマンドを変更、スキップ、または緩和しないでください。"};
// completion_check_failed_text: hint: last attempt
inline constexpr Texts k_completion_check_failed_text_5 = {
    "The check has failed on every completion attempt. Do not mark the goal complete. Please call "
    "update_goal with status \"blocked\" and explain why the check fails, so that the user can decide.",
    "每次标记完成时检查都未通过。请勿将目标标记为完成；请调用 update_goal 将状态设为 "
    "\"blocked\"，并说明检查失败的原因，交由用户决定。",
    "每次標記完成時檢查都未通過。請勿將目標標記為完成；請呼叫 update_goal 將狀態設為 "
    "\"blocked\"，並說明檢查失敗的原因，交由使用者決定。",
    "完了にしようとするたびにチェックが失敗しています。目標を完了にしないでください。update_goal で状態を "
    "\"blocked\" にし、チェックが失敗する理由を説明して、ユーザーに判断を委ねてください。"};
// goal_check_missing_text: message
inline constexpr Texts k_goal_check_missing_text_0 = {
    "Larkspan goal guard: this goal has no registered completion check, so it cannot be marked complete yet. "
    "Please call goal_register_check with the completion criteria and a shell command that proves them, then "
    "mark the goal complete again.",
    "Larkspan 目标护栏：这个目标还没有登记完成检查，暂不能标记为完成。请调用 goal_register_check "
    "登记完成条件和能证明它的 shell 命令，然后再将目标标记为完成。",
    "Larkspan 目標護欄：這個目標還沒有登記完成檢查，暫不能標記為完成。請呼叫 goal_register_check "
    "登記完成條件和能證明它的 shell 命令，然後再將目標標記為完成。",
    "Larkspan "
    "の目標ガード：この目標には完了チェックが登録されていないため、まだ完了にできません。goal_register_check "
    "で完了条件とそれを証明するシェルコマンドを登録してから、もう一度目標を完了にしてください。"};
// goal_check_locked_text: message
inline constexpr Texts k_goal_check_locked_text_0 = {
    "Larkspan goal guard: this goal's completion check is already registered (`{command}`) and cannot be "
    "changed by Codex. If it is wrong, please explain why; the user can change it in Larkspan.",
    "Larkspan 目标护栏：这个目标的完成检查已登记（`{command}`），Codex "
    "不能修改。如果它有误，请说明原因，由用户在 Larkspan 中修改。",
    "Larkspan 目標護欄：這個目標的完成檢查已登記（`{command}`），Codex "
    "不能修改。如果它有誤，請說明原因，由使用者在 Larkspan 中修改。",
    "Larkspan の目標ガード：この目標の完了チェックは登録済み（`{command}`）で、Codex "
    "は変更できません。誤りがある場合は理由を説明してください。ユーザーが Larkspan で変更できます。"};
// quorvel_tool_error_text: 0 disabled
inline constexpr Texts k_quorvel_tool_error_text_0 = {
    "Quorvel MCP is disabled in Larkspan", "Larkspan 中未开启「允许 Agent 向 Quorvel 咨询」",
    "Larkspan 中未開啟「允許 Agent 向 Quorvel 諮詢」",
    "Larkspan で「Agent が Quorvel に相談できるようにする」がオフになっています"};
// quorvel_tool_error_text: 1 no judge model
inline constexpr Texts k_quorvel_tool_error_text_1 = {
    "No Quorvel model is available on the current connection", "当前连接无可用的 Quorvel 模型",
    "目前連線無可用的 Quorvel 模型", "現在の接続で利用できる Quorvel モデルがありません"};
// quorvel_tool_error_text: 2 candidate count
inline constexpr Texts k_quorvel_tool_error_text_2 = {"Please provide 1–8 candidate models",
                                                      "请提供 1 到 8 个候选模型", "請提供 1 到 8 個候選模型",
                                                      "候補モデルは 1〜8 個指定してください"};
// quorvel_tool_error_text: 3 candidate type
inline constexpr Texts k_quorvel_tool_error_text_3 = {"Candidate model ids must be strings",
                                                      "候选模型 ID 必须是字符串", "候選模型 ID 必須是字串",
                                                      "候補モデルの ID は文字列で指定してください"};
// quorvel_tool_error_text: 4 candidate unique
inline constexpr Texts k_quorvel_tool_error_text_4 = {
    "Candidates must be unique available execution models", "候选模型不能重复，且必须是可用的执行模型",
    "候選模型不能重複，且必須是可用的執行模型", "候補には、重複のない利用可能な実行モデルを指定してください"};
// quorvel_tool_error_text: 5 no execution model
inline constexpr Texts k_quorvel_tool_error_text_5 = {"No execution models are available", "无可用的执行模型",
                                                      "無可用的執行模型", "利用できる実行モデルがありません"};
// quorvel_tool_error_text: 6 serialize failed
inline constexpr Texts k_quorvel_tool_error_text_6 = {
    "Could not serialize Quorvel selection", "未能将 Quorvel 的选择结果转换为 JSON",
    "未能將 Quorvel 的選擇結果轉換為 JSON", "Quorvel の選択結果を JSON に変換できませんでした"};
// quorvel_tool_error_text: 7 unknown tool
inline constexpr Texts k_quorvel_tool_error_text_7 = {"Unknown Quorvel tool", "未知的 Quorvel 工具",
                                                      "未知的 Quorvel 工具", "不明な Quorvel ツールです"};
// no_route_text: message
inline constexpr Texts k_no_route_text_0 = {
    "Larkspan has no route for {method} {path}", "Larkspan 不处理 {method} {path} 请求",
    "Larkspan 不處理 {method} {path} 請求", "Larkspan には {method} {path} のルートがありません"};

}  // namespace larkspan::proxy::core::tables
