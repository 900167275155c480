#include "sharing/errors.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace larkspan::sharing {
namespace {

constexpr std::string_view kBranchBusyText =
    "此分支仍在 Codex 中使用或生成回答。\n请稍后重试。\n恢复访客提问前，请先关闭此分支。";
constexpr std::string_view kUnsavedText = "对话尚未保存。\n请先在 Codex 中发一条消息，再分享。";

/// One decoded scalar of UTF-8: the code point and its length in bytes; invalid bytes
/// decode as U+FFFD of one byte.
struct Scalar {
  char32_t point;
  std::size_t length;
};

Scalar decode_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {byte, 1};
  std::size_t length = 0;
  char32_t point = 0;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    point = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    point = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    point = byte & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (at + length > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    point = (point << 6) | (next & 0x3F);
  }
  return {point, length};
}

}  // namespace

SharingError error(std::string message) {
  return SharingError{std::move(message), std::nullopt, std::nullopt, SharingErrorKind::Other};
}

SharingError from_native(const codex_app_server::SharingError& native) {
  SharingError out = error(native.message);
  if (native.status != 0) out.status = native.status;
  out.kind = static_cast<SharingErrorKind>(native.kind);
  return out;
}

std::string error_message(const SharingError& failure) {
  switch (failure.kind) {
    case SharingErrorKind::BranchBusy:
      return std::string(kBranchBusyText);
    case SharingErrorKind::UnsavedConversation:
      return std::string(kUnsavedText);
    default:
      return failure.message;
  }
}

std::string user_error(SharingError failure) {
  if (failure.kind == SharingErrorKind::Archived || failure.kind == SharingErrorKind::Other) {
    return std::move(failure.message);
  }
  return error_message(failure);
}

bool valid_id(std::string_view text, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = decode_at(text, at);
    const char32_t c = scalar.point;
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || scalar.length != 1) return false;
    at += scalar.length;
    ++count;
  }
  return count >= min && count <= max;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr std::string_view kKeep = "!'()*-._~";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || kKeep.find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) return absolute.lexically_normal();
  std::filesystem::path rebuilt;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    rebuilt /= part;
  }
  return rebuilt;
}

std::optional<std::string_view> value_str(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr) return std::nullopt;
  const auto* text = member->if_string();
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string_view(text->data(), text->size());
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = decode_at(text, at);
    units += scalar.point > 0xFFFF ? 2 : 1;
    at += scalar.length;
  }
  return units;
}

std::size_t char_length(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++characters) at += decode_at(text, at).length;
  return characters;
}

std::string truncate_utf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto scalar = decode_at(text, at);
    const std::size_t width = scalar.point > 0xFFFF ? 2 : 1;
    if (units + width > limit) {
      // Half of a surrogate pair fits: it decodes as the replacement character.
      if (units < limit) return std::string(text.substr(0, at)) + "\xEF\xBF\xBD";
      break;
    }
    units += width;
    at += scalar.length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace larkspan::sharing
