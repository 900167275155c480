/*
 * Builds error values and turns them into display text. The factories set kind and message through
 * make, then fill the further fields their kind needs, and display picks its fields by that same
 * kind. A factory and its case in display must therefore agree: text stored in a field the case
 * does not read is never shown. The helpers in the error namespace turn paths and system error
 * codes into text before calling the factories.
 */
#include "base/support/app_error.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"

namespace larkspan {

std::string AppError::display() const {
  // There is no default label, so a compiler that checks switches over enums can report a kind
  // without a case. The return after the switch serves values outside the enumerators.
  switch (kind) {
    case AppErrorKind::Config:
      return "设置错误: " + message;
    case AppErrorKind::InvalidInput:
      return "无效输入: " + message;
    case AppErrorKind::Io:
      // The message is not used here: io() leaves it empty and puts the details in path and
      // source.
      return fmt::format("文件读写失败。\n路径：{}\n{}", path, source);
    case AppErrorKind::IoContext:
      return fmt::format("{}: {}", message, source);
    case AppErrorKind::Json:
      return fmt::format("无法读取 JSON 内容。\n路径：{}\n{}", path, source);
    case AppErrorKind::JsonSerialize:
      return "无法转换为 JSON 格式。\n" + source;
    case AppErrorKind::Toml:
      // Unlike Io and Json, the parser's text comes from message, because toml() stores it there
      // and leaves source empty.
      return fmt::format("TOML 解析错误: {}: {}", path, message);
    case AppErrorKind::Lock:
      return "无法访问共享资源。\n" + message;
    case AppErrorKind::McpValidation:
      return "工具服务设置未通过检查。\nMCP：" + message;
    case AppErrorKind::Message:
      return message;
    case AppErrorKind::Http:
      return fmt::format("HTTP {}: {}", status, message);
    case AppErrorKind::Localized:
      // Both languages appear in one text, as in "zh (en)". The code is left out, so a caller that
      // needs it must read the field.
      return fmt::format("{} ({})", message, en);
    case AppErrorKind::DatabaseError:
      return "数据库错误: " + message;
    case AppErrorKind::OmoConfigNotFound:
      return "OMO 设置文件不存在";
    case AppErrorKind::AllProvidersUnavailable:
      return "所有模型服务已暂时停用，暂无可用服务。";
    case AppErrorKind::NoProvidersConfigured:
      return "请先设置模型服务。";
  }
  return message;
}

namespace {
// Fields not set here keep their defaults: empty strings and status 0.
AppError make(AppErrorKind kind, std::string message) {
  AppError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
}  // namespace

AppError AppError::config(std::string m) { return make(AppErrorKind::Config, std::move(m)); }
AppError AppError::invalid_input(std::string m) { return make(AppErrorKind::InvalidInput, std::move(m)); }
AppError AppError::io(std::string path, std::string source) {
  AppError e = make(AppErrorKind::Io, {});
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}
AppError AppError::io_context(std::string context, std::string source) {
  AppError e = make(AppErrorKind::IoContext, std::move(context));
  e.source = std::move(source);
  return e;
}
AppError AppError::json(std::string path, std::string source) {
  AppError e = make(AppErrorKind::Json, {});
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}
AppError AppError::json_serialize(std::string source) {
  AppError e = make(AppErrorKind::JsonSerialize, {});
  e.source = std::move(source);
  return e;
}
AppError AppError::toml(std::string path, std::string m) {
  AppError e = make(AppErrorKind::Toml, std::move(m));
  e.path = std::move(path);
  return e;
}
AppError AppError::lock(std::string m) { return make(AppErrorKind::Lock, std::move(m)); }
AppError AppError::mcp_validation(std::string m) { return make(AppErrorKind::McpValidation, std::move(m)); }
AppError AppError::msg(std::string m) { return make(AppErrorKind::Message, std::move(m)); }
AppError AppError::http(std::uint16_t status, std::string m) {
  AppError e = make(AppErrorKind::Http, std::move(m));
  e.status = status;
  return e;
}
AppError AppError::database(std::string m) { return make(AppErrorKind::DatabaseError, std::move(m)); }
// These three kinds carry no message, since display has a fixed sentence for each.
AppError AppError::omo_config_not_found() { return make(AppErrorKind::OmoConfigNotFound, {}); }
AppError AppError::all_providers_unavailable() { return make(AppErrorKind::AllProvidersUnavailable, {}); }
AppError AppError::no_providers_configured() { return make(AppErrorKind::NoProvidersConfigured, {}); }

namespace error {

AppError localized(std::string_view code, std::string zh, std::string en) {
  AppError e = make(AppErrorKind::Localized, std::move(zh));
  e.en = std::move(en);
  // The view is copied into a string of its own, so the error may outlive the buffer the code came
  // from.
  e.code = std::string(code);
  return e;
}

// The conversion cannot be undone once a byte has been replaced, so the result is for showing and
// not for opening the file again.
std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

std::string os_message(const std::error_code& code) {
  // The number stays beside the words: code 2 of the system category on Linux reads "No such file
  // or directory (os error 2)".
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// The code becomes text here, so the AppError keeps its number only inside source.
AppError io_at(const std::filesystem::path& path, const std::error_code& source) {
  return AppError::io(path_text(path), os_message(source));
}
AppError io_at(const std::filesystem::path& path, std::string source) {
  return AppError::io(path_text(path), std::move(source));
}
AppError json_at(const std::filesystem::path& path, std::string source) {
  return AppError::json(path_text(path), std::move(source));
}
AppError toml_at(const std::filesystem::path& path, std::string message) {
  return AppError::toml(path_text(path), std::move(message));
}

}  // namespace error
}  // namespace larkspan
