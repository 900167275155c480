/*
 * Asks the desktop portal for a save dialog and turns its asynchronous answer into one blocking
 * result. `portal_save_file` posts a job that subscribes to the Response signal and then calls
 * SaveFile; the caller waits on two handoffs, first for the request handle, then for the user's
 * answer. Signal subscriptions, handle and abandoned flag belong to the bus thread, so the caller
 * changes them only by posting another job. Each way out after a successful post also posts the
 * clean-up, which drops the subscriptions and, after a timeout or failed call, closes a dialog
 * that may still be open.
 */
#include "platform/desktop_portal.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>

#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

/// The request's answer: the portal's response code and the first chosen URI.
struct PortalResponse {
  // Stays at a value the caller treats as a failure unless the signal supplies another code.
  std::uint32_t code = 2;
  std::string uri;
};
/// The SaveFile call's answer: the request handle, or why there is none.
struct PortalCall {
  bool taken = false;
  std::string detail;
};

/// What lives on the bus thread for one request: its signal subscriptions.
struct PortalRequestState {
  // Follows the path computed before the call; `returned` is filled only when the portal reports a
  // different one. Destroying the state drops both.
  std::unique_ptr<BusSignalMatch> expected;
  std::unique_ptr<BusSignalMatch> returned;
};

// The token becomes one element of an object path, so it is made of letters, digits and
// underscores only. The counter keeps tokens of this process apart; the six bytes add twelve hex
// digits, as in `larkspan0_0a1b2c3d4e5f`.
std::string handle_token() {
  static std::atomic<unsigned> counter{0};
  unsigned char random[6] = {};
  RAND_bytes(random, sizeof random);
  std::string token = fmt::format("larkspan{}_", counter.fetch_add(1));
  for (unsigned char b : random) token += fmt::format("{:02x}", b);
  return token;
}

/// The request path the portal will use for our token: the sender's unique name without
/// its colon, dots as underscores.
std::string expected_request_path(const std::string& unique_name, const std::string& token) {
  // Sender ":1.42" with token "larkspan0_ab" gives
  // "/org/freedesktop/portal/desktop/request/1_42/larkspan0_ab".
  std::string sender = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// Writes one structure: the filter's name and its list of patterns, where extension "png" becomes
// "*.png". After a failure the remaining steps are skipped and the first error is returned.
int append_filter(sd_bus_message* m, const FileFilter& filter) {
  int r = sd_bus_message_open_container(m, 'r', "sa(us)");
  if (r >= 0) r = sd_bus_message_append(m, "s", filter.name.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(us)");
  for (const auto& extension : filter.extensions) {
    const std::string glob = "*." + extension;
    if (r >= 0) r = sd_bus_message_append(m, "(us)", std::uint32_t{0}, glob.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes the two leading strings and then the options dictionary. Every step is guarded by `r`, so
// an error passes through to the end unchanged.
int append_save_file(sd_bus_message* m, const SaveDialog& dialog, const std::string& token) {
  // No parent window and no title: the portal's defaults apply.
  int r = sd_bus_message_append(m, "ss", "", "");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "current_name", "s", dialog.default_name.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "modal", "b", 1);
  if (r >= 0 && !dialog.filters.empty()) {
    // The number of filters varies, so this entry is built container by container: entry, variant,
    // array. The loop after the filters closes exactly these three.
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa(us))");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
    for (const auto& filter : dialog.filters) {
      if (r >= 0) r = append_filter(m, filter);
    }
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    // Preselects the first filter by sending the same structure again. Its variant holds a single
    // structure without an outer array, hence two closes instead of three.
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "current_filter");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(sa(us))");
    if (r >= 0) r = append_filter(m, dialog.filters.front());
    for (int i = 0; i < 2 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

/// Reads Response(u response, a{sv} results): the code and the first of "uris".
PortalResponse read_response(sd_bus_message* signal) {
  PortalResponse response;
  if (sd_bus_message_read(signal, "u", &response.code) < 0) return PortalResponse{};
  if (sd_bus_message_enter_container(signal, 'a', "{sv}") < 0) return response;
  while (sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(signal, "s", &key) < 0) break;
    // When the value is not a list of strings, entering it fails and the branch below skips the
    // value, so reading goes on with the next entry.
    if (std::string_view(key) == "uris" && sd_bus_message_enter_container(signal, 'v', "as") > 0) {
      if (sd_bus_message_enter_container(signal, 'a', "s") > 0) {
        const char* uri = nullptr;
        if (sd_bus_message_read(signal, "s", &uri) > 0 && response.uri.empty()) response.uri = uri;
        sd_bus_message_exit_container(signal);
      }
      sd_bus_message_exit_container(signal);
    } else if (sd_bus_message_skip(signal, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(signal);
  }
  return response;
}

// Nobody waits for the result of Close, so the reply callback is empty.
void close_request(sd_bus* bus, const std::string& handle) {
  bus_call_async(bus, kPortal, handle.c_str(), kRequest, "Close", nullptr,
                 std::chrono::microseconds(kBusCallLimit), [](sd_bus_message*, const sd_bus_error*) {});
}

}  // namespace

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/')) return std::nullopt;  // another host's file
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%') {
      // Both digits must lie inside the text, so a trailing "%4" is refused. For "%41" the digits
      // 4 and 1 combine to 0x41, the letter A.
      const int hi = i + 2 < uri.size() ? text::hex_digit_value(uri[i + 1]) : -1;
      const int lo = i + 2 < uri.size() ? text::hex_digit_value(uri[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      const char c = static_cast<char>(hi << 4 | lo);
      // A zero byte would cut the path short in any call that takes a C string.
      if (c == '\0') return std::nullopt;
      path.push_back(c);
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      // Unescaped, these begin a query or a fragment, which a plain file path does not have.
      return std::nullopt;
    } else {
      path.push_back(uri[i]);
    }
  }
  return path;
}

// Blocks the calling thread, so it must not run on the bus thread, which has to deliver both
// answers.
PortalSaveOutcome portal_save_file(SessionBus& bus, const SaveDialog& dialog, const DialogLimits& limits) {
  const std::string token = handle_token();
  // The token makes the key unique, so several dialogs can be pending on one connection without
  // replacing each other's state.
  const std::string local_key = "portal-request-" + token;
  auto call = std::make_shared<Handoff<PortalCall>>();
  auto response = std::make_shared<Handoff<PortalResponse>>();
  // Both only touched on the bus thread: the request's handle once the portal took it, and
  // whether the caller stopped waiting (a late handle is closed at once).
  auto handle = std::make_shared<std::string>();
  auto abandoned = std::make_shared<bool>(false);
  const std::chrono::microseconds call_limit = limits.call_limit;

  // Everything is captured by value, because the caller may time out and return while the job or
  // its callbacks are still to run.
  const bool queued = bus.post([=, dialog = dialog](BusContext& context) {
    auto state = std::make_shared<PortalRequestState>();
    auto on_response = [response](sd_bus_message* signal) { response->set(read_response(signal)); };
    // Subscribed before the call, so an answer that comes at once is not missed.
    const std::string expected = expected_request_path(context.unique_name, token);
    state->expected =
        BusSignalMatch::add(context.bus, kPortal, expected.c_str(), kRequest, "Response", on_response);
    // Keeps the subscriptions alive after this job ends, until `finish` erases the entry.
    context.locals[local_key] = state;
    sd_bus* raw = context.bus;
    bus_call_async(
        raw, kPortal, kPortalPath, kFileChooser, "SaveFile",
        [&dialog, &token](sd_bus_message* m) { return append_save_file(m, dialog, token); }, call_limit,
        [=](sd_bus_message* reply, const sd_bus_error* error) {
          const char* path = nullptr;
          if (reply == nullptr || sd_bus_message_read(reply, "o", &path) < 0) {
            call->set(PortalCall{false, bus_error_text(error)});
            return;
          }
          // The caller gave up before the handle was known, so `finish` had nothing to close and
          // it must be done here.
          if (*abandoned) {
            close_request(raw, path);
            return;
          }
          // An older portal picks its own handle: follow that one too.
          if (expected != path) {
            state->returned = BusSignalMatch::add(raw, kPortal, path, kRequest, "Response", on_response);
          }
          *handle = path;
          call->set(PortalCall{true, path});
        });
  });
  if (!queued) return PortalUnavailable{"the session bus refused the request"};
  // Ends the request on the bus thread: closes a dialog still open and drops the subscriptions.
  auto finish = [&bus, local_key, handle, abandoned](bool close) {
    bus.post([local_key, handle, abandoned, close](BusContext& context) {
      *abandoned = true;
      if (close && !handle->empty()) close_request(context.bus, *handle);
      context.locals.erase(local_key);
    });
  };

  // Waits half a second longer than the bus call itself, so that the call's own timeout can arrive
  // with its error text before this wait ends.
  const auto taken = call->wait_for(limits.call_limit + std::chrono::milliseconds(500));
  if (!taken || !taken->taken) {
    finish(true);
    return PortalUnavailable{taken ? taken->detail : std::string("the portal did not answer in time")};
  }
  const auto answer = response->wait_for(limits.answer_limit);
  if (!answer) {
    spdlog::warn("[Dialog] the save dialog was left open past its time limit and was closed");
    finish(true);
    return PortalCancelled{};
  }
  // The portal has answered and the request is over, so only the subscriptions are dropped.
  finish(false);
  if (answer->code == 1) return PortalCancelled{};
  if (answer->code != 0) return PortalUnavailable{fmt::format("the portal answered {}", answer->code)};
  // A success without any URI leaves the text empty, which is no file URI and therefore ends as
  // cancelled too.
  auto path = file_uri_path(answer->uri);
  if (!path) {
    spdlog::warn("[Dialog] the save dialog chose a location that is not a local file");
    return PortalCancelled{};
  }
  return PortalChosen{std::move(*path)};
}

}  // namespace larkspan::platform
