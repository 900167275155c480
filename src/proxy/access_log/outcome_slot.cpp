/*
 * Collects facts about one request in a mutex-guarded outcome that hangs off the request's
 * extensions. Setters reach it through one helper that looks the slot up, locks it and runs a
 * small change, so each setter's fields change together as seen by a snapshot. Most setters
 * overwrite, which makes the order of calls matter: the last provider, upstream or error recorded
 * is the one that is read. Merging works on plain outcomes and takes no lock.
 */
#include "proxy/access_log/outcome_slot.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <limits>

namespace larkspan::proxy::access_log {

namespace {
// The callback runs with the mutex held, and std::mutex is not recursive, so a callback must not
// call another setter or snapshot_outcome on the same slot.
template <typename Fn>
void with_slot(const core::Extensions& extensions, Fn&& fn) {
  auto* slot = extensions.get<AccessOutcomeSlot>();
  if (slot == nullptr) return;
  std::lock_guard lock(slot->mutex);
  fn(slot->outcome);
}
}  // namespace

// The extensions and the caller share ownership, so the returned pointer keeps the outcome
// readable even after the extensions are gone.
std::shared_ptr<AccessOutcomeSlot> install_slot(core::Extensions& extensions) {
  auto slot = std::make_shared<AccessOutcomeSlot>();
  extensions.insert_shared(slot);
  return slot;
}

ResponseOutcome snapshot_outcome(AccessOutcomeSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // The copy is made before the lock is released, so it never mixes the state before and after one
  // setter.
  return slot.outcome;
}

void count_attempt(const core::Extensions& extensions) {
  with_slot(extensions, [](ResponseOutcome& o) {
    // Stops at the maximum, since wrapping to 0 would make merge_outcome treat the count as not
    // set.
    if (o.attempts != std::numeric_limits<std::uint32_t>::max()) ++o.attempts;
  });
}

void clear_error(const core::Extensions& extensions) {
  with_slot(extensions, [](ResponseOutcome& o) { o.error_message.reset(); });
}

void record_forward_error(const core::Extensions& extensions, const ProxyError& error) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.error_message = error::error_log_summary(error); });
}

// Absent values in the source never clear the target, so merging can add or replace facts but not
// remove them. With 2 attempts in the target and 0 in the source, the result stays 2.
void merge_outcome(ResponseOutcome& target, const ResponseOutcome& source) {
  auto take = [](std::optional<std::string>& to, const std::optional<std::string>& from) {
    if (from) to = from;
  };
  if (source.request_bytes) target.request_bytes = source.request_bytes;
  take(target.provider_id, source.provider_id);
  take(target.provider_name, source.provider_name);
  take(target.upstream, source.upstream);
  take(target.request_model, source.request_model);
  take(target.outbound_model, source.outbound_model);
  take(target.error_message, source.error_message);
  take(target.request_body, source.request_body);
  take(target.project_dir, source.project_dir);
  take(target.thread_id, source.thread_id);
  take(target.thread_opener, source.thread_opener);
  take(target.prompt_excerpt, source.prompt_excerpt);
  if (source.attempts != 0) target.attempts = source.attempts;
}

void record_request_model(const core::Extensions& extensions, std::string model) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.request_model = std::move(model); });
}

void record_request_bytes(const core::Extensions& extensions, std::uint64_t bytes) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.request_bytes = bytes; });
}

void record_request_body(const core::Extensions& extensions, std::string text) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.request_body = std::move(text); });
}

void record_prompt_info(const core::Extensions& extensions, PromptInfo info) {
  with_slot(extensions, [&](ResponseOutcome& o) {
    o.project_dir = std::move(info.project_dir);
    o.thread_id = std::move(info.thread_id);
    o.thread_opener = std::move(info.thread_opener);
    o.prompt_excerpt = std::move(info.prompt_excerpt);
  });
}

// Called again for a later attempt, it replaces provider, upstream and outbound model but keeps
// the first known request_model. It leaves attempts alone; count_attempt raises that.
void record_upstream_attempt(const core::Extensions& extensions, std::string_view provider_id,
                             std::string_view provider_name, std::string_view url,
                             const boost::json::value* body, std::optional<std::string_view> model) {
  with_slot(extensions, [&](ResponseOutcome& o) {
    o.provider_id = std::string(provider_id);
    o.provider_name = std::string(provider_name);
    o.upstream = std::string(url);
    // A model set earlier, by record_request_model or a previous attempt, wins. A null body, a
    // body that is not an object or a non-string "model" leaves it absent.
    if (!o.request_model && body != nullptr) {
      if (const auto* obj = body->if_object())
        if (const auto* m = obj->if_contains("model"); m && m->is_string())
          o.request_model = std::string(m->get_string());
    }
    if (model && *model != "<none>") {
      o.outbound_model = std::string(*model);
    } else {
      // Clears what an earlier attempt stored; otherwise a second attempt without a model would
      // still show the first one's.
      o.outbound_model.reset();
    }
  });
}

void record_passthrough_upstream(const core::Extensions& extensions, std::string url) {
  with_slot(extensions, [&](ResponseOutcome& o) {
    o.provider_id = "chatgpt-account";
    o.provider_name = "ChatGPT 账号";
    o.upstream = std::move(url);
    // Set outright instead of incremented, so repeated calls still leave 1.
    o.attempts = 1;
  });
}

// Leaves provider_name and attempts as they were; only the provider id and upstream change.
void record_image_channel(const core::Extensions& extensions, std::string_view channel) {
  with_slot(extensions, [&](ResponseOutcome& o) {
    o.provider_id = fmt::format("image-gen:{}", channel);
    o.upstream = std::string(channel == "personal" ? kChatgptWebOrigin : std::string_view("relay"));
  });
}

// Undoes the upstream and attempt count of earlier calls, while provider fields and any error text
// stay.
void record_served_locally(const core::Extensions& extensions) {
  with_slot(extensions, [](ResponseOutcome& o) {
    o.upstream.reset();
    o.attempts = 0;
  });
}

// Shares error_message with record_error_text and record_forward_error, so whichever runs last is
// kept until clear_error. Status 502 gives "上游 HTTP 502".
void record_upstream_status(const core::Extensions& extensions, std::uint16_t status) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.error_message = fmt::format("上游 HTTP {}", status); });
}

void record_error_text(const core::Extensions& extensions, std::string text) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.error_message = std::move(text); });
}

}  // namespace larkspan::proxy::access_log
