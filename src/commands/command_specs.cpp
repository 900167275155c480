// The command table: every command name the user interface may invoke, with
// its kind and its JSON arguments in declaration order. Generated once from the
// interface listing; edit by hand when a command is added.
#include <array>

#include "commands/command_spec.hpp"

namespace larkspan::commands {
namespace {

using enum ArgType;

// Describes the user-interface commands as constant data. Each argument array holds the ArgSpec
// entries of one command; a row of kCommands refers to its array through a span and adds the name,
// kind and context flags, and command_specs() hands out the rows. A row is what a CommandArgs is
// built on: its accessors find arguments by key, while precheck() goes through the entries in
// declaration order. Nothing is copied or built at run time, so the arrays, rows and string
// literals need static storage for the spans, views and row pointers to stay valid.
constexpr std::array k_codex_open_thread{ArgSpec{"threadId", Text, false, ""}};
// Number leaves the integer width open, and the handler fixes it by the type it passes to
// integer<T>(). With std::uint32_t, for example, convert_integer() works with the range
// 0..4294967295, so -1 becomes an argument error that names elapsedMs.
constexpr std::array k_frontend_mounted{ArgSpec{"elapsedMs", Number, false, ""}};
// Context is not listed among the JSON arguments. This command also receives the calling window,
// but that is stated by kContextWindow in its row, so the array holds just the id the caller has
// to send.
constexpr std::array k_interface_recovery_ready{ArgSpec{"recoveryId", Text, false, ""}};
// The record's name is plain text that no compiler check ties to a C++ type, so renaming the type
// means editing this string by hand. A Record entry also ends precheck(); as it comes first here,
// the handler's own record() call is what first examines the argument.
constexpr std::array k_log_config_save{ArgSpec{"config", Record, false, "LogConfig"}};
constexpr std::array k_open_about_link{ArgSpec{"target", Text, false, ""}};
// The key "app" is a JSON string here, not the application handle. The command's row asks for the
// handle as well and sets app_key to "handle", so the two names stay apart. Changing that row to
// "app" would give two different inputs the same name.
constexpr std::array k_open_config_folder{ArgSpec{"app", Text, false, ""}};
constexpr std::array k_open_console_page{ArgSpec{"page", Text, false, ""}};
// As with target and page above, Text promises no more than a JSON string. An ArgSpec has no place
// for permitted values or a format, so an empty or unknown string still fits the entry and is left
// for the handler to judge.
constexpr std::array k_open_external_link{ArgSpec{"url", Text, false, ""}};
constexpr std::array k_set_window_theme{ArgSpec{"theme", Text, false, ""}};
constexpr std::array k_ui_language_set{ArgSpec{"language", Text, false, ""}};
constexpr std::array k_backup_policy_save{ArgSpec{"policy", Record, false, "BackupPolicy"}};
// The key "app" is again a JSON string. The row keeps the default app_key "app", which does not
// clash because its context is kContextState alone and no application handle is requested. Adding
// kContextApp to that row would bring the clash about.
constexpr std::array k_get_current_provider{ArgSpec{"app", Text, false, ""}};
constexpr std::array k_privacy_mode_save{ArgSpec{"enabled", Boolean, false, ""}};
// The application is named by appType here but by app in get_current_provider. Arguments are
// looked up by exact key, so a caller that sends {"app": "x", "enabled": true} gets the
// missing-key error for appType.
constexpr std::array k_set_proxy_takeover_for_app{ArgSpec{"appType", Text, false, ""},
                                                  ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_call_output_diagnostics_save{ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_model_catalog_source_save_settings{
    ArgSpec{"settings", Record, false, "ModelCatalogSourceSettings"}};
constexpr std::array k_model_routing_remove_model{ArgSpec{"model", Text, false, ""}};
// The order of entries decides which failure is reported first. A call that lacks both arguments
// is refused for model, and the missing exposed shows up once model has been supplied.
constexpr std::array k_model_routing_set_exposed{ArgSpec{"model", Text, false, ""},
                                                 ArgSpec{"exposed", Boolean, false, ""}};
// This has the same shape as model_routing_set_exposed, but the flag has its own key. Sending
// {"model": "x", "exposed": true} here fails on the missing hidden, since position plays no part
// in matching arguments.
constexpr std::array k_model_routing_set_picker_hidden{ArgSpec{"model", Text, false, ""},
                                                       ArgSpec{"hidden", Boolean, false, ""}};
constexpr std::array k_model_routing_update_model{ArgSpec{"entry", Record, false, "ModelEntry"}};
// The third field marks the two credentials as optional, and an optional argument that is null
// counts as absent. {"address": "a"} and {"address": "a", "username": null} therefore look alike
// to a handler that uses opt_text(). The two are independent entries, so a username without a
// password also fits the table.
constexpr std::array k_detect_egress_proxy{ArgSpec{"address", Text, false, ""},
                                           ArgSpec{"username", Text, true, ""},
                                           ArgSpec{"password", Text, true, ""}};
constexpr std::array k_set_egress_proxy_settings{ArgSpec{"settings", Record, false, "EgressProxySettings"}};
constexpr std::array k_access_log_capture_save{ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_access_logs_bodies{ArgSpec{"requestId", Text, false, ""}};
constexpr std::array k_access_logs_list{ArgSpec{"query", Record, false, "AccessLogListQuery"}};
constexpr std::array k_official_quota_settings_save{ArgSpec{"settings", Record, false, "QuotaSettings"}};
// The record name RequestLogListQuery is shared with usage_facets_get and usage_overview_get
// below. A change to the fields of that record changes the input of three commands, although each
// has its own array.
constexpr std::array k_request_logs_list{ArgSpec{"query", Record, false, "RequestLogListQuery"}};
constexpr std::array k_turn_cost_notify_save{ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_usage_facets_get{ArgSpec{"query", Record, false, "RequestLogListQuery"}};
constexpr std::array k_usage_overview_get{ArgSpec{"query", Record, false, "RequestLogListQuery"}};
constexpr std::array k_usage_sessions_list{ArgSpec{"query", Record, false, "UsageSessionListQuery"}};
constexpr std::array k_search_mcp_save_settings{ArgSpec{"settings", Record, false, "SearchMcpSettings"}};
// The key query is a plain string here, whereas the log and usage listings above use the same key
// for a Record. A key has no program-wide type; its meaning is fixed per command by the array its
// row points to.
constexpr std::array k_web_search_demo{ArgSpec{"query", Text, false, ""}};
constexpr std::array k_web_search_fallback_save_settings{
    ArgSpec{"settings", Record, false, "WebSearchFallbackSettings"}};
// List states that the value is a JSON array and says nothing about its elements. The handler gets
// the array from list() and has to examine each element itself; an empty array still fits the
// entry.
constexpr std::array k_codex_clean_delete{ArgSpec{"items", List, false, ""}};
// destination is a Path rather than a Text, which adds the refusal of a NUL byte inside the
// string. Since items is a List and not a Record or an Enumeration, it does not end precheck(),
// and destination behind it is still covered before the handler starts.
constexpr std::array k_codex_clean_export{ArgSpec{"items", List, false, ""},
                                          ArgSpec{"destination", Path, false, ""}};
// An optional Boolean has three outcomes for the handler: true, false, and no value when the key
// is absent or null. opt_boolean() keeps the last two apart, so the default for a caller that
// sends nothing is chosen in the handler, not in this table.
constexpr std::array k_get_codex_login_status{ArgSpec{"fresh", Boolean, true, ""}};
constexpr std::array k_launch_codex_login{ArgSpec{"mode", Text, false, ""}};
constexpr std::array k_save_codex_session_sync_settings{
    ArgSpec{"settings", Record, false, "CodexSessionSyncSettings"}};
// reportJson carries a JSON document inside a string. Sending the report as a nested object is a
// type error, because Text accepts a JSON string alone; whether the string itself parses as JSON
// is not covered by the entry.
constexpr std::array k_codex_doctor_export_bundle{ArgSpec{"destination", Path, false, ""},
                                                  ArgSpec{"reportJson", Text, false, ""}};
constexpr std::array k_codex_doctor_hooks_remove{ArgSpec{"request", Record, false, "RemoveHooksRequest"}};
// An absent or null projectPath gives no value, while a string that is present still goes through
// the NUL check. Optional relaxes whether the argument must be there, not what it must look like
// once it is.
constexpr std::array k_codex_doctor_hooks_scan{ArgSpec{"projectPath", Path, true, ""}};
constexpr std::array k_codex_doctor_scan{ArgSpec{"request", Record, false, "DoctorRequest"}};
constexpr std::array k_codex_doctor_versions{ArgSpec{"refresh", Boolean, true, ""}};
// The record in the middle splits the checking. precheck() covers projectId and stops at source,
// so title is not examined until the handler reads it with text(). A call with a bad title and a
// bad source can thus report either one, depending on the order in which the handler reads them.
constexpr std::array k_doctor_title_apply{ArgSpec{"projectId", Text, false, ""},
                                          ArgSpec{"source", Record, false, "TitleThread"},
                                          ArgSpec{"title", Text, false, ""}};
// Just projectId lies before the first Record, so the other four arguments are the handler's to
// read. format is an Enumeration and needs its own reader as well, because its value may be a
// variant name or the variant's object form. Moving language ahead of source would bring it under
// precheck() and change which error a caller sees first.
constexpr std::array k_doctor_title_generate{
    ArgSpec{"projectId", Text, false, ""}, ArgSpec{"source", Record, false, "TitleThread"},
    ArgSpec{"format", Enumeration, false, ""}, ArgSpec{"language", Text, false, ""},
    ArgSpec{"model", Text, true, ""}};
// A null cursor and a missing one are the same to opt_text(), so a caller may pass on a null it
// holds without dropping the key. An empty string is different: it arrives as a present value.
constexpr std::array k_doctor_title_threads{ArgSpec{"projectId", Text, false, ""},
                                            ArgSpec{"cursor", Text, true, ""}};
constexpr std::array k_startup_environment_check{ArgSpec{"force", Boolean, true, ""}};
// The sole argument is optional, so an empty object is a valid call. As null is treated like an
// absent key, the handler cannot tell "not mentioned" from "set to null"; a caller that needs a
// third meaning has to send a distinct string.
constexpr std::array k_codex_memory_set_models{ArgSpec{"model", Text, true, ""}};
constexpr std::array k_codex_memory_team_apply{ArgSpec{"useChannel", Boolean, false, ""}};
// All three arguments are required, including the flag. Leaving out wrong is an error and is not
// read as false, so a caller states the wanted value in both directions.
constexpr std::array k_codex_memory_team_mark_wrong{ArgSpec{"slug", Text, false, ""},
                                                    ArgSpec{"entryId", Text, false, ""},
                                                    ArgSpec{"wrong", Boolean, false, ""}};
constexpr std::array k_builtin_skills_save_model_race{
    ArgSpec{"settings", Record, false, "ModelRaceSkillSettings"}};
// This Record is optional, which suits opt_record(): it returns an empty optional for an absent or
// null key and runs the record reader otherwise. A value that is present but malformed is still an
// error and does not fall back to "none".
constexpr std::array k_skills_scan_inventory{ArgSpec{"extra", Record, true, ""}};
constexpr std::array k_skills_scan_judge{ArgSpec{"targets", List, false, ""}};
// The table cannot express a link between arguments. name and path are each optional, so
// {"enabled": true} with neither of them meets these entries, and the handler has to decide what
// that means. Having optional entries ahead of a required one is harmless, because lookup goes by
// key.
constexpr std::array k_skills_scan_set_enabled{
    ArgSpec{"name", Text, true, ""}, ArgSpec{"path", Path, true, ""}, ArgSpec{"enabled", Boolean, false, ""}};
// Both entries are optional, so the command can be invoked with no named argument at all.
// workspace is typed as a Path and model as a Text, so the NUL check applies to the first one
// alone.
constexpr std::array k_skills_scan_trigger{ArgSpec{"workspace", Path, true, ""},
                                           ArgSpec{"model", Text, true, ""}};
constexpr std::array k_skills_sync_join{ArgSpec{"key", Text, false, ""}};
// id is checked ahead of the handler, whereas choice is an Enumeration, where precheck() stops. An
// unknown variant name is therefore reported by the reader the handler uses, not by the table
// check.
constexpr std::array k_skills_sync_resolve{ArgSpec{"id", Text, false, ""},
                                           ArgSpec{"choice", Enumeration, false, ""}};
constexpr std::array k_skills_sync_set_auto{ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_auto_delegation_save{ArgSpec{"settings", Record, false, "AutoDelegationSettings"}};
// Unlike the other commands here whose names end in set_enabled, this one takes a whole Record
// under settings and not a Boolean under enabled. A caller that sends {"enabled": true} gets the
// missing-key error for settings.
constexpr std::array k_local_cli_set_enabled{ArgSpec{"settings", Record, false, ""}};
constexpr std::array k_quorvel_official_save{ArgSpec{"settings", Record, false, "QuorvelOfficialSettings"}};
constexpr std::array k_quorvel_preview{ArgSpec{"task", Text, false, ""}};
constexpr std::array k_quorvel_save_settings{ArgSpec{"settings", Record, false, "QuorvelSettings"}};
// The elements of a List bypass the Path type, since the entry describes the array alone. For
// elements that name folders, CommandArgs has check_path(), which applies to a single value the
// same NUL check a Path argument gets.
constexpr std::array k_mission_projects_for{ArgSpec{"cwds", List, false, ""}};
constexpr std::array k_mission_save_project{ArgSpec{"project", Record, false, "ProjectCheck"}};
constexpr std::array k_mission_set_enabled{ArgSpec{"enabled", Boolean, false, ""}};
// cwd gets the NUL check and must be present, while command may be left out. opt_text() gives no
// value for both an absent and a null command, yet an empty string counts as a value, so the
// handler can tell those two cases apart.
constexpr std::array k_mission_set_goal_check{ArgSpec{"threadId", Text, false, ""},
                                              ArgSpec{"cwd", Path, false, ""},
                                              ArgSpec{"command", Text, true, ""}};
// The argument equals that of sharing_auto_start_set below, but the rows differ in kind: this
// command is Async and runs as a task, the other is Sync and runs on the main thread. The array
// does not show this, so consult the row before adding slow work to a handler.
constexpr std::array k_remote_auto_start_set{ArgSpec{"enabled", Boolean, false, ""}};
constexpr std::array k_remote_endpoint_set{ArgSpec{"endpoint", Text, false, ""}};
constexpr std::array k_sharing_auto_start_set{ArgSpec{"enabled", Boolean, false, ""}};
// Any passes the value on unchanged, and its shape is left to the handler. The argument is still
// required: {"input": null} is accepted, as value() lets null through, while {} gives the
// missing-key error. The other sharing commands with an input argument follow the same pattern.
constexpr std::array k_sharing_branch_messages{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_create{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_handoff_status{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_moderation{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_pause{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_read{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_report{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_revoke{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_rotate_invitation{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_set_message_hidden{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_sharing_set_participant_blocked{ArgSpec{"input", Any, false, ""}};
constexpr std::array k_host_workspace_lookup{ArgSpec{"hostname", Text, false, ""}};
constexpr std::array k_workspace_credits_checkout{ArgSpec{"packId", Text, false, ""}};
// Both numbers get their range from the type the handler asks for. With integer<std::uint8_t>(),
// for example, integer_name() yields "u8" and the limits are 0..255, so 300 is a mismatch; with
// std::uint16_t the same 300 fits. Changing the handler's type therefore changes which calls are
// accepted, with no edit here.
constexpr std::array k_workspace_invitation_create{ArgSpec{"maxUses", Number, false, ""},
                                                   ArgSpec{"expiresInDays", Number, false, ""}};
constexpr std::array k_workspace_invitation_link{ArgSpec{"id", Text, false, ""}};
constexpr std::array k_workspace_invitation_revoke{ArgSpec{"id", Text, false, ""}};
// folder is a Path, so a string with a NUL byte inside is refused before a file system call could
// read just the part ahead of it. The row is Sync with no context flags, so these two arguments
// are the command's whole declared input.
constexpr std::array k_workspace_launch_choose_folder{ArgSpec{"id", Text, false, ""},
                                                      ArgSpec{"folder", Path, false, ""}};
constexpr std::array k_workspace_launch_dismiss{ArgSpec{"id", Text, false, ""}};
constexpr std::array k_workspace_launch_open{ArgSpec{"id", Text, false, ""}};
constexpr std::array k_claim_lk_dev_config{ArgSpec{"controlPlaneUrl", Text, false, ""},
                                           ArgSpec{"code", Text, false, ""}};
// None of these entries is a Record or an Enumeration, so precheck() can cover all six, in the
// order written. If baseUrl is the number 5 and apiKey is missing, the caller hears about baseUrl,
// as an error that starts with "invalid args `baseUrl` for command
// `save_custom_codex_connection`". Reordering the entries changes that outcome but not what is
// accepted.
constexpr std::array k_save_custom_codex_connection{
    ArgSpec{"name", Text, false, ""},      ArgSpec{"baseUrl", Text, false, ""},
    ArgSpec{"apiKey", Text, false, ""},    ArgSpec{"model", Text, false, ""},
    ArgSpec{"apiFormat", Text, false, ""}, ArgSpec{"routingEnabled", Boolean, false, ""}};
constexpr std::array k_set_lk_dev_origin_override{ArgSpec{"controlPlane", Text, false, ""},
                                                  ArgSpec{"dataPlane", Text, false, ""}};
// locale may be absent or null, provider may not. The row sets kContextState | kContextApp, so the
// command receives both a managed state and the application handle on top of these two arguments.
constexpr std::array k_sign_in_lk_dev{ArgSpec{"provider", Text, false, ""},
                                      ArgSpec{"locale", Text, true, ""}};
// These four keys and types match those of save_custom_codex_connection, which adds name and
// routingEnabled. The two arrays are separate, so a key renamed in one has to be renamed in the
// other if callers are to send the same fields to both.
constexpr std::array k_test_custom_codex_connection{
    ArgSpec{"baseUrl", Text, false, ""}, ArgSpec{"apiKey", Text, false, ""},
    ArgSpec{"model", Text, false, ""}, ArgSpec{"apiFormat", Text, false, ""}};
// The required flag and the two optional strings are independent as far as the table goes.
// {"useCustomRelay": true} without a baseUrl meets these entries, so a rule that ties them
// together belongs in the handler.
constexpr std::array k_image_gen_fetch_models{ArgSpec{"useCustomRelay", Boolean, false, ""},
                                              ArgSpec{"baseUrl", Text, true, ""},
                                              ArgSpec{"apiKey", Text, true, ""}};
constexpr std::array k_image_gen_generate{ArgSpec{"request", Record, false, "GenerateRequest"}};
// path is held to the NUL check, but imageBase64 is described just as a string. Malformed base64
// is not a type mismatch and passes this stage, so decoding needs its own error path.
constexpr std::array k_image_gen_save{ArgSpec{"path", Path, false, ""},
                                      ArgSpec{"imageBase64", Text, false, ""}};
// Although the key speaks of a name, the type is Path, so the value is treated as something the
// file system will read. With "a.png", a NUL byte and more text, the file system would see "a.png"
// alone; such a value is refused.
constexpr std::array k_image_gen_save_dialog{ArgSpec{"defaultName", Path, false, ""}};
constexpr std::array k_image_gen_save_settings{ArgSpec{"settings", Record, false, "ImageGenSettings"}};
// Port fixes the range in the table, unlike Number: 0 and 65535 are accepted, -1 and 65536 are
// not. It matches the limits of std::uint16_t, so opt_integer<std::uint16_t>() reads it without
// narrowing it further, and gives an empty optional when the port is absent or null.
constexpr std::array k_voice_api_start{ArgSpec{"port", Port, true, ""}};
// Just the offer is required. A caller without a preferred voice or instructions can omit those
// keys or send null, and the handler sees an empty optional in both cases.
constexpr std::array k_voice_realtime_start{ArgSpec{"sdpOffer", Text, false, ""},
                                            ArgSpec{"voice", Text, true, ""},
                                            ArgSpec{"instructions", Text, true, ""}};
constexpr std::array k_voice_sample_download{ArgSpec{"language", Text, false, ""}};
// language is optional here but required by voice_sample_download above, so a null language is
// treated as absent in this command and is a type mismatch in the other.
constexpr std::array k_voice_transcribe{ArgSpec{"audioBase64", Text, false, ""},
                                        ArgSpec{"language", Text, true, ""}, ArgSpec{"mime", Text, true, ""}};
constexpr std::array k_codex_compat_remove_key{ArgSpec{"key", Text, false, ""}};
constexpr std::array k_codex_desktop_prefs_save{
    ArgSpec{"settings", Record, false, "CodexDesktopPrefsSettings"}};
constexpr std::array k_codex_feature_flags_save{
    ArgSpec{"settings", Record, false, "CodexFeatureFlagsSettings"}};
constexpr std::array k_codex_runtime_policy_save{
    ArgSpec{"settings", Record, false, "CodexRuntimePolicySettings"}};
// The request as a whole may be absent, but one that is present has to parse as the record. Since
// the entry is a Record, precheck() leaves it alone, and reading it with opt_record() is where a
// malformed request is turned into an argument error.
constexpr std::array k_capability_scan_run{ArgSpec{"request", Record, true, "RunRequest"}};

// Rows are grouped by feature and not sorted by name across the table, so a binary search over it
// would miss entries. The length is written out: a new row needs a higher count or the table does
// not compile, while a count that is too high compiles and adds trailing rows with an empty name
// and kind Sync. An empty {} gives a span of no arguments. Flags are joined with |, so
// kContextState | kContextApp is 1 | 2 = 3. app_key is filled in even where kContextApp is not
// set.
constexpr std::array<CommandSpec, 215> kCommands{{
    // Application shell, start-up and updates
    CommandSpec{"codex_open_thread", CommandKind::Sync, k_codex_open_thread, kContextApp, "app"},
    CommandSpec{"frontend_mounted", CommandKind::Sync, k_frontend_mounted, 0, "app"},
    CommandSpec{"get_init_error", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"install_or_repair_codex", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"interface_recovery_ready", CommandKind::Sync, k_interface_recovery_ready, kContextWindow,
                "app"},
    CommandSpec{"log_config_get", CommandKind::Sync, {}, kContextState, "app"},
    CommandSpec{"log_config_save", CommandKind::Sync, k_log_config_save, kContextState, "app"},
    CommandSpec{"open_about_link", CommandKind::Sync, k_open_about_link, kContextApp, "app"},
    CommandSpec{"open_config_folder", CommandKind::Async, k_open_config_folder, kContextApp, "handle"},
    CommandSpec{"open_console_page", CommandKind::Sync, k_open_console_page, kContextApp, "app"},
    CommandSpec{"open_download_page", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"open_external_link", CommandKind::Sync, k_open_external_link, kContextApp, "app"},
    CommandSpec{"open_log_folder", CommandKind::Async, {}, kContextApp, "handle"},
    CommandSpec{"open_microphone_privacy_settings", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"set_window_theme", CommandKind::Async, k_set_window_theme, kContextWindow, "app"},
    CommandSpec{"take_deep_link", CommandKind::Sync, {}, kContextState, "app"},
    CommandSpec{"take_tray_navigation", CommandKind::Sync, {}, kContextState, "app"},
    CommandSpec{"ui_language_set", CommandKind::Sync, k_ui_language_set, kContextApp, "app"},
    CommandSpec{"updater_check", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"updater_download", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"updater_download_status", CommandKind::Sync, {}, kContextState, "app"},
    CommandSpec{"updater_install", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"updater_restart", CommandKind::Sync, {}, kContextApp, "app"},
    CommandSpec{"updater_status", CommandKind::Sync, {}, kContextState, "app"},
    // Settings, application configuration and shared records
    CommandSpec{"first_run_notice_confirm", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"first_run_notice_get", CommandKind::Sync, {}, 0, "app"},
    // Local database
    CommandSpec{"backup_policy_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"backup_policy_save", CommandKind::Async, k_backup_policy_save, 0, "app"},
    // Proxy service and provider switching
    CommandSpec{"get_current_provider", CommandKind::Sync, k_get_current_provider, kContextState, "app"},
    CommandSpec{"get_proxy_takeover_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"privacy_mode_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"privacy_mode_save", CommandKind::Async, k_privacy_mode_save, 0, "app"},
    CommandSpec{"set_proxy_takeover_for_app", CommandKind::Async, k_set_proxy_takeover_for_app, kContextState,
                "app"},
    // Proxy server and request handlers
    CommandSpec{"proxy_notices_clear", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"proxy_notices_list", CommandKind::Sync, {}, 0, "app"},
    // Response processing, payload shaping and usage logging
    CommandSpec{"call_output_diagnostics_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"call_output_diagnostics_read", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"call_output_diagnostics_save", CommandKind::Sync, k_call_output_diagnostics_save, 0, "app"},
    // Provider and model routing, model catalog
    CommandSpec{"model_catalog_source_get_settings", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"model_catalog_source_save_settings", CommandKind::Sync, k_model_catalog_source_save_settings,
                0, "app"},
    CommandSpec{"model_routing_fetch_models", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"model_routing_get", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"model_routing_remove_model", CommandKind::Async, k_model_routing_remove_model, kContextState,
                "app"},
    CommandSpec{"model_routing_set_exposed", CommandKind::Async, k_model_routing_set_exposed, kContextState,
                "app"},
    CommandSpec{"model_routing_set_picker_hidden", CommandKind::Async, k_model_routing_set_picker_hidden,
                kContextState, "app"},
    CommandSpec{"model_routing_update_model", CommandKind::Async, k_model_routing_update_model, kContextState,
                "app"},
    // Egress shim and account passthrough
    CommandSpec{"detect_egress_proxy", CommandKind::Async, k_detect_egress_proxy, 0, "app"},
    CommandSpec{"get_egress_proxy_settings", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"get_official_egress_status", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"probe_official_egress", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"set_egress_proxy_settings", CommandKind::Async, k_set_egress_proxy_settings, 0, "app"},
    // Usage statistics, pricing and official quota
    CommandSpec{"access_log_capture_get", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"access_log_capture_save", CommandKind::Async, k_access_log_capture_save, kContextState,
                "app"},
    CommandSpec{"access_log_storage_stats", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"access_logs_bodies", CommandKind::Async, k_access_logs_bodies, kContextState, "app"},
    CommandSpec{"access_logs_list", CommandKind::Async, k_access_logs_list, kContextState, "app"},
    CommandSpec{"codex_usage_sync", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"official_quota_refresh", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"official_quota_settings_save", CommandKind::Async, k_official_quota_settings_save,
                kContextState, "app"},
    CommandSpec{"official_quota_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"request_logs_list", CommandKind::Async, k_request_logs_list, kContextState, "app"},
    CommandSpec{"turn_cost_notify_get", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"turn_cost_notify_save", CommandKind::Async, k_turn_cost_notify_save, kContextState, "app"},
    CommandSpec{"usage_facets_get", CommandKind::Async, k_usage_facets_get, kContextState, "app"},
    CommandSpec{"usage_overview_get", CommandKind::Async, k_usage_overview_get, kContextState, "app"},
    CommandSpec{"usage_sessions_list", CommandKind::Async, k_usage_sessions_list, kContextState, "app"},
    // Proxy tool servers and web search
    CommandSpec{"search_mcp_get_settings", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"search_mcp_save_settings", CommandKind::Async, k_search_mcp_save_settings, kContextState,
                "app"},
    CommandSpec{"web_search_demo", CommandKind::Async, k_web_search_demo, kContextState, "app"},
    CommandSpec{"web_search_fallback_get_settings", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"web_search_fallback_save_settings", CommandKind::Sync, k_web_search_fallback_save_settings,
                0, "app"},
    CommandSpec{"web_search_fallback_status", CommandKind::Sync, {}, 0, "app"},
    // Codex accounts, sessions and clean-up
    CommandSpec{"codex_clean_cancel", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"codex_clean_delete", CommandKind::Async, k_codex_clean_delete, kContextApp, "app"},
    CommandSpec{"codex_clean_export", CommandKind::Async, k_codex_clean_export, kContextApp, "app"},
    CommandSpec{"codex_clean_scan", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_desktop_restart", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_desktop_runtime_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"get_codex_login_status", CommandKind::Async, k_get_codex_login_status, 0, "app"},
    CommandSpec{"get_codex_session_sync_state", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"launch_codex", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"launch_codex_login", CommandKind::Async, k_launch_codex_login, 0, "app"},
    CommandSpec{"open_chatgpt_remote_settings", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"run_codex_session_sync", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"save_codex_session_sync_settings", CommandKind::Async, k_save_codex_session_sync_settings, 0,
                "app"},
    // Codex diagnostics and thread titles
    CommandSpec{"codex_doctor_export_bundle", CommandKind::Async, k_codex_doctor_export_bundle, 0, "app"},
    CommandSpec{"codex_doctor_hooks_registry", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_doctor_hooks_remove", CommandKind::Async, k_codex_doctor_hooks_remove, 0, "app"},
    CommandSpec{"codex_doctor_hooks_scan", CommandKind::Async, k_codex_doctor_hooks_scan, 0, "app"},
    CommandSpec{"codex_doctor_scan", CommandKind::Async, k_codex_doctor_scan, kContextState, "app"},
    CommandSpec{"codex_doctor_versions", CommandKind::Async, k_codex_doctor_versions, 0, "app"},
    CommandSpec{"doctor_title_apply", CommandKind::Async, k_doctor_title_apply, 0, "app"},
    CommandSpec{"doctor_title_generate", CommandKind::Async, k_doctor_title_generate, 0, "app"},
    CommandSpec{"doctor_title_projects", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"doctor_title_threads", CommandKind::Async, k_doctor_title_threads, 0, "app"},
    CommandSpec{"startup_environment_check", CommandKind::Async, k_startup_environment_check, kContextState,
                "app"},
    // Codex memory
    CommandSpec{"codex_memory_health", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"codex_memory_set_models", CommandKind::Async, k_codex_memory_set_models, kContextState,
                "app"},
    CommandSpec{"codex_memory_team_apply", CommandKind::Async, k_codex_memory_team_apply, kContextState,
                "app"},
    CommandSpec{"codex_memory_team_export", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"codex_memory_team_mark_wrong", CommandKind::Async, k_codex_memory_team_mark_wrong,
                kContextState, "app"},
    CommandSpec{"codex_memory_team_status", CommandKind::Async, {}, kContextState, "app"},
    // Skills scan and skills sync
    CommandSpec{"builtin_skills_save_model_race", CommandKind::Async, k_builtin_skills_save_model_race,
                kContextState, "app"},
    CommandSpec{"builtin_skills_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"skills_scan_inventory", CommandKind::Async, k_skills_scan_inventory, 0, "app"},
    CommandSpec{"skills_scan_judge", CommandKind::Async, k_skills_scan_judge, kContextState, "app"},
    CommandSpec{"skills_scan_set_enabled", CommandKind::Async, k_skills_scan_set_enabled, 0, "app"},
    CommandSpec{"skills_scan_trigger", CommandKind::Async, k_skills_scan_trigger, 0, "app"},
    CommandSpec{"skills_sync_create", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"skills_sync_delete_cloud", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"skills_sync_forget", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"skills_sync_join", CommandKind::Async, k_skills_sync_join, 0, "app"},
    CommandSpec{"skills_sync_resolve", CommandKind::Async, k_skills_sync_resolve, 0, "app"},
    CommandSpec{"skills_sync_reveal_key", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"skills_sync_run", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"skills_sync_set_auto", CommandKind::Async, k_skills_sync_set_auto, 0, "app"},
    CommandSpec{"skills_sync_status", CommandKind::Async, {}, 0, "app"},
    // Local CLI tasks and auto delegation
    CommandSpec{"auto_delegation_save", CommandKind::Async, k_auto_delegation_save, kContextState, "app"},
    CommandSpec{"auto_delegation_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"local_cli_clear_finished", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"local_cli_set_enabled", CommandKind::Async, k_local_cli_set_enabled, kContextState, "app"},
    CommandSpec{"local_cli_settings", CommandKind::Async, {}, kContextState, "app"},
    // Quorvel judge and task routing
    CommandSpec{"quorvel_official_clear", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"quorvel_official_save", CommandKind::Async, k_quorvel_official_save, kContextState, "app"},
    CommandSpec{"quorvel_preview", CommandKind::Async, k_quorvel_preview, kContextState, "app"},
    CommandSpec{"quorvel_probe", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"quorvel_save_settings", CommandKind::Async, k_quorvel_save_settings, kContextState, "app"},
    CommandSpec{"quorvel_status", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"quorvel_task_routing_log", CommandKind::Async, {}, kContextState, "app"},
    // Mission control
    CommandSpec{"mission_control_snapshot", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"mission_live", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"mission_projects_for", CommandKind::Async, k_mission_projects_for, 0, "app"},
    CommandSpec{"mission_save_project", CommandKind::Async, k_mission_save_project, 0, "app"},
    CommandSpec{"mission_set_enabled", CommandKind::Async, k_mission_set_enabled, kContextState, "app"},
    CommandSpec{"mission_set_goal_check", CommandKind::Async, k_mission_set_goal_check, 0, "app"},
    CommandSpec{"mission_trust", CommandKind::Async, {}, kContextState, "app"},
    // Remote control
    CommandSpec{"remote_auto_start_set", CommandKind::Async, k_remote_auto_start_set, 0, "app"},
    CommandSpec{"remote_endpoint_set", CommandKind::Async, k_remote_endpoint_set, 0, "app"},
    CommandSpec{"remote_key", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"remote_open_web", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"remote_rotate_key", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"remote_start", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"remote_status", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"remote_stop", CommandKind::Async, {}, 0, "app"},
    // Sharing host
    CommandSpec{"sharing_auto_start_set", CommandKind::Sync, k_sharing_auto_start_set, 0, "app"},
    CommandSpec{"sharing_branch_messages", CommandKind::Async, k_sharing_branch_messages, kContextApp, "app"},
    CommandSpec{"sharing_create", CommandKind::Async, k_sharing_create, kContextApp, "app"},
    CommandSpec{"sharing_handoff_status", CommandKind::Async, k_sharing_handoff_status, kContextApp, "app"},
    CommandSpec{"sharing_list", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"sharing_moderation", CommandKind::Async, k_sharing_moderation, kContextApp, "app"},
    CommandSpec{"sharing_open_guidelines", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"sharing_pause", CommandKind::Async, k_sharing_pause, kContextApp, "app"},
    CommandSpec{"sharing_read", CommandKind::Async, k_sharing_read, kContextApp, "app"},
    CommandSpec{"sharing_refresh_dns", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"sharing_report", CommandKind::Async, k_sharing_report, kContextApp, "app"},
    CommandSpec{"sharing_revoke", CommandKind::Async, k_sharing_revoke, kContextApp, "app"},
    CommandSpec{"sharing_rotate_invitation", CommandKind::Async, k_sharing_rotate_invitation, kContextApp,
                "app"},
    CommandSpec{"sharing_set_message_hidden", CommandKind::Async, k_sharing_set_message_hidden, kContextApp,
                "app"},
    CommandSpec{"sharing_set_participant_blocked", CommandKind::Async, k_sharing_set_participant_blocked,
                kContextApp, "app"},
    CommandSpec{"sharing_start", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"sharing_status", CommandKind::Async, {}, kContextApp, "app"},
    CommandSpec{"sharing_stop", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"sharing_threads", CommandKind::Async, {}, 0, "app"},
    // Workspace sync
    CommandSpec{"chatgpt_login_recheck", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"host_workspace_lookup", CommandKind::Async, k_host_workspace_lookup, 0, "app"},
    CommandSpec{"workspace_credits", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"workspace_credits_checkout", CommandKind::Async, k_workspace_credits_checkout,
                kContextState | kContextApp, "app"},
    CommandSpec{"workspace_invitation_create", CommandKind::Async, k_workspace_invitation_create,
                kContextState, "app"},
    CommandSpec{"workspace_invitation_link", CommandKind::Async, k_workspace_invitation_link, kContextState,
                "app"},
    CommandSpec{"workspace_invitation_revoke", CommandKind::Async, k_workspace_invitation_revoke,
                kContextState, "app"},
    CommandSpec{"workspace_invitations", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"workspace_launch_choose_folder", CommandKind::Sync, k_workspace_launch_choose_folder, 0,
                "app"},
    CommandSpec{"workspace_launch_dismiss", CommandKind::Sync, k_workspace_launch_dismiss, 0, "app"},
    CommandSpec{"workspace_launch_open", CommandKind::Async, k_workspace_launch_open, 0, "app"},
    CommandSpec{"workspace_launches", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"workspace_overview", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"workspace_receive_apply", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"workspace_sync_now", CommandKind::Sync, {}, 0, "app"},
    // Service sign-in and device identity
    CommandSpec{"cancel_lk_dev_sign_in", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"claim_lk_dev_config", CommandKind::Async, k_claim_lk_dev_config, kContextState, "app"},
    CommandSpec{"custom_codex_connection_info", CommandKind::Async, {}, kContextState, "app"},
    CommandSpec{"get_lk_dev_origin_override", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"save_custom_codex_connection", CommandKind::Async, k_save_custom_codex_connection,
                kContextState, "app"},
    CommandSpec{"set_lk_dev_origin_override", CommandKind::Sync, k_set_lk_dev_origin_override, 0, "app"},
    CommandSpec{"sign_in_lk_dev", CommandKind::Async, k_sign_in_lk_dev, kContextState | kContextApp, "app"},
    CommandSpec{"test_custom_codex_connection", CommandKind::Async, k_test_custom_codex_connection, 0, "app"},
    CommandSpec{"workspace_status", CommandKind::Sync, {}, 0, "app"},
    // Voice and image generation
    CommandSpec{"image_gen_fetch_models", CommandKind::Async, k_image_gen_fetch_models, kContextState, "app"},
    CommandSpec{"image_gen_generate", CommandKind::Async, k_image_gen_generate, kContextState, "app"},
    CommandSpec{"image_gen_get_settings", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"image_gen_save", CommandKind::Sync, k_image_gen_save, 0, "app"},
    CommandSpec{"image_gen_save_dialog", CommandKind::Async, k_image_gen_save_dialog, kContextApp, "app"},
    CommandSpec{"image_gen_save_settings", CommandKind::Sync, k_image_gen_save_settings, 0, "app"},
    CommandSpec{"image_gen_status", CommandKind::Sync, {}, kContextState, "app"},
    CommandSpec{"voice_api_start", CommandKind::Async, k_voice_api_start, 0, "app"},
    CommandSpec{"voice_api_status", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"voice_api_stop", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"voice_realtime_start", CommandKind::Async, k_voice_realtime_start, 0, "app"},
    CommandSpec{"voice_sample_download", CommandKind::Async, k_voice_sample_download, kContextApp, "app"},
    CommandSpec{"voice_status", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"voice_transcribe", CommandKind::Async, k_voice_transcribe, 0, "app"},
    // Codex compatibility, feature flags and preferences
    CommandSpec{"codex_compat_remove_key", CommandKind::Async, k_codex_compat_remove_key, 0, "app"},
    CommandSpec{"codex_compat_report", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_desktop_prefs_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"codex_desktop_prefs_save", CommandKind::Async, k_codex_desktop_prefs_save, kContextState,
                "app"},
    CommandSpec{"codex_desktop_prefs_status", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"codex_feature_flags_annotations", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_feature_flags_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"codex_feature_flags_save", CommandKind::Async, k_codex_feature_flags_save, kContextState,
                "app"},
    CommandSpec{"codex_feature_flags_status", CommandKind::Async, {}, 0, "app"},
    CommandSpec{"codex_runtime_policy_get", CommandKind::Sync, {}, 0, "app"},
    CommandSpec{"codex_runtime_policy_save", CommandKind::Async, k_codex_runtime_policy_save, kContextState,
                "app"},
    CommandSpec{"codex_runtime_policy_status", CommandKind::Sync, {}, 0, "app"},
    // Capability scan
    CommandSpec{"capability_scan_run", CommandKind::Async, k_capability_scan_run, kContextState | kContextApp,
                "app"},
    CommandSpec{"capability_scan_snapshot", CommandKind::Sync, {}, 0, "app"},
}};

}  // namespace

// Returns a view of the table, with no copy and no allocation. The table is constant-initialized,
// so calling this from another file's static initializer is fine. CommandArgs stores a pointer to
// the row it is given, so pick rows by reference: with for (auto spec : command_specs()), a
// CommandArgs built on the loop copy would be left with a dangling pointer once that iteration
// ends, whereas const auto& refers to the row itself.
std::span<const CommandSpec> command_specs() { return kCommands; }

}  // namespace larkspan::commands
