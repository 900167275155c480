/*
 * Classifies an app-server error reply by searching its message for known phrases, then chooses
 * the text a user sees from the resulting kind. The reply's own message serves only for this
 * classification: the error built from it carries either a fixed text or one made of the method
 * and the code.
 */
#include "codex/app_server/sharing_error.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/support/json_text.hpp"

namespace larkspan::codex_app_server {

namespace {

/// A member as text: a string as is, another value as its JSON text; none when absent.
std::optional<std::string> member_text(const boost::json::value& error, std::string_view key) {
  const auto* object = error.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr) return std::nullopt;
  if (const auto* s = member->if_string()) return std::string(s->data(), s->size());
  return json_text::compact(*member);
}

bool names_archived_session(std::string_view message) {
  // The offset 8 is the length of "session ", so the second phrase must start after it: "session
  // a1 is archived" matches, while "session is archived" does not, its only space before "is"
  // being already used up.
  const auto session = message.find("session ");
  return session != std::string_view::npos &&
         message.find(" is archived", session + 8) != std::string_view::npos;
}

}  // namespace

SharingError sharing_error(std::string message) {
  return SharingError{std::move(message), std::nullopt, 0, SharingErrorKind::Message};
}

SharingError rpc_error(std::string_view method, const boost::json::value& error) {
  // A missing message becomes an empty text, which matches no phrase and so ends in the general
  // error below.
  const std::string message = member_text(error, "message").value_or("");
  const bool missing_rollout = message.find("missing source rollout") != std::string::npos;
  const bool archived = !missing_rollout && names_archived_session(message);
  // Tested first, so this phrase decides the message even when others occur too. The kind still
  // follows the more specific phrase: together with a missing rollout it is NotSavedYet, and
  // user_error then shows the text for an unsaved conversation.
  if (message.find("already has an active writer") != std::string::npos) {
    SharingError e = sharing_error(
        "Native guest branch is open in Codex; pause sharing to continue there, then close that Codex tab "
        "before resuming sharing.");
    e.kind = missing_rollout ? SharingErrorKind::NotSavedYet
             : archived      ? SharingErrorKind::SessionArchived
                             : SharingErrorKind::BranchInUse;
    return e;
  }
  if (missing_rollout) {
    SharingError e =
        sharing_error("Native draft has not been saved yet; send its first message in Codex before sharing.");
    e.kind = SharingErrorKind::NotSavedYet;
    return e;
  }
  // For method "thread/read" and code -32600 this gives "Native thread/read failed (-32600)". An
  // archived session gets the same text and differs only in its kind.
  SharingError e = sharing_error(
      fmt::format("Native {} failed ({})", method, member_text(error, "code").value_or("undefined")));
  e.kind = archived ? SharingErrorKind::SessionArchived : SharingErrorKind::Message;
  return e;
}

std::string user_error(const SharingError& error) {
  switch (error.kind) {
    case SharingErrorKind::BranchInUse:
      return "此分支仍在 Codex 中使用或生成回答。\n请稍后重试。\n恢复访客提问前，请先关闭此分支。";
    case SharingErrorKind::NotSavedYet:
      return "对话尚未保存。\n请先在 Codex 中发一条消息，再分享。";
    default:
      return error.message;
  }
}

}  // namespace larkspan::codex_app_server
