/*
 * Drives libsecret's asynchronous calls to their end on the calling thread to read or write one
 * key per key file. Both entry points take the process-wide lock, then build a GlibOperation, then
 * a ServiceHandle. Destruction runs the other way, so references to the service and the bus drop
 * while the operation's own context can still finish them, and the lock goes last. Each step is
 * started with the operation's cancellable and on_ready, and is waited for before the next one
 * starts. A single time limit spans all the steps of a call.
 */
#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "platform/session_bus.hpp"

namespace larkspan::platform {
namespace {

/// This program's schema: its application attribute and the key file the key stands for.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    // Zeroing matters: libsecret reads attributes up to the first null name, here the entry after
    // "key-file".
    SecretSchema built{};
    built.name = "app.larkspan.ProtectionKey";
    // With this flag the schema name is matched too, so renaming the schema would hide keys
    // already stored.
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"key-file", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &value;
}
constexpr const char* kApplication = "larkspan";
constexpr const char* kLabel = "Larkspan data protection key";

/// libsecret's default service and GIO's bus connection are shared by the process:
/// one operation at a time, each releasing both before the next.
std::mutex& secret_mutex() {
  // Never destroyed, so a call made while the process is exiting still finds a live mutex.
  static auto* mutex = new std::mutex();
  return *mutex;
}

/// One operation's own main context, a cancellable cancelled at the time limit, and the
/// results its callbacks hand back. Everything is released on the calling thread.
class GlibOperation {
 public:
  // The limit counts from here, after the lock was won: a caller that waits behind another
  // operation can take longer than its own limit.
  explicit GlibOperation(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    // Must come before any asynchronous call: GIO delivers a callback to the context that was the
    // thread's default when the call started, and wait() iterates only this one.
    g_main_context_push_thread_default(context_);
    // At least 1 ms: a limit of 0 or -5 becomes 1, where a negative number cast to guint would
    // turn into a very long wait.
    timer_ = g_timeout_source_new(static_cast<guint>(std::max<long long>(limit.count(), 1)));
    g_source_set_callback(
        timer_,
        [](gpointer cancellable) -> gboolean {
          // Cancelling does not skip the callback: the pending step completes with
          // G_IO_ERROR_CANCELLED, which is what lets wait() return. The cancellable stays
          // cancelled, so later steps fail as well.
          g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  ~GlibOperation() {
    // Detached first, so the timer cannot fire while the loop below drains the context.
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Let the objects released above finish on this context (their last references
    // are dropped from it), so the next operation starts from a fresh connection.
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    // Has to happen on the thread that pushed the context, so an operation must not move between
    // threads.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  GlibOperation(const GlibOperation&) = delete;
  GlibOperation& operator=(const GlibOperation&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  /// Runs the context until the callback of the step started last has run.
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    // The caller takes over the reference and must unref it. Clearing the field makes the next
    // wait() block for its own step instead of returning this result again.
    GAsyncResult* out = result_;
    result_ = nullptr;
    return out;
  }
  static void on_ready(GObject*, GAsyncResult* result, gpointer self) {
    // GIO drops its reference once the callback returns, so one is taken here for wait() to hand
    // out.
    static_cast<GlibOperation*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
};

struct ErrorText {
  SecretAnswer::Kind kind;
  std::string text;
};

// Needs a non-null error. A D-Bus error name, when there is one, is judged by the same rule as
// sd-bus errors; otherwise GIO's own codes for a missing or unstartable service decide.
bool names_absent_service(const GError* error) {
  if (gchar* name = g_dbus_error_get_remote_error(error); name != nullptr) {
    // Only borrows the name, which is why it is freed after bus_service_absent has read it.
    const sd_bus_error remote = SD_BUS_ERROR_MAKE_CONST(name, nullptr);
    const bool absent = bus_service_absent(&remote);
    g_free(name);
    return absent;
  }
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// Also the mark by which open_service recognises a reached time limit, so classify must pass it on
// unchanged.
constexpr std::string_view kNoAnswer = "no answer within the time limit";

// Takes ownership of the error and frees it, so callers must not touch it afterwards; the message
// is copied first. Cancellation can only come from the operation's timer, hence it reads as the
// time limit.
ErrorText classify(GError* error) {
  if (error == nullptr) return {SecretAnswer::Kind::Failed, "unknown failure"};
  ErrorText out{SecretAnswer::Kind::Failed, error->message != nullptr ? error->message : ""};
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    out.text = kNoAnswer;
  } else if (names_absent_service(error)) {
    out.kind = SecretAnswer::Kind::NoService;
  }
  g_error_free(error);
  return out;
}

/// The bus and the default service, held for one operation.
struct ServiceHandle {
  GDBusConnection* connection = nullptr;
  SecretService* service = nullptr;
  ~ServiceHandle() {
    // Our reference goes first, then the one libsecret keeps for its default service, then the
    // connection beneath both.
    if (service != nullptr) g_object_unref(service);
    secret_service_disconnect();
    if (connection != nullptr) g_object_unref(connection);
  }
};

/// Connects to the session bus and libsecret's service; an error answer otherwise.
std::optional<SecretAnswer> open_service(GlibOperation& op, ServiceHandle& handle) {
  // Tested before GIO is asked, because GIO may look for or launch a bus by itself when the
  // variable is unset.
  const char* address = std::getenv(kBusAddressVariable);
  if (address == nullptr || *address == '\0')
    return SecretAnswer{SecretAnswer::Kind::NoService, {}, "no session bus"};
  GError* error = nullptr;
  g_bus_get(G_BUS_TYPE_SESSION, op.cancellable(), &GlibOperation::on_ready, &op);
  GAsyncResult* got = op.wait();
  handle.connection = g_bus_get_finish(got, &error);
  g_object_unref(got);
  if (handle.connection == nullptr) {
    auto failure = classify(error);
    // A bus that cannot be reached is no Secret Service; one that does not answer in time may be.
    const auto kind = failure.text == kNoAnswer ? SecretAnswer::Kind::Failed : SecretAnswer::Kind::NoService;
    return SecretAnswer{kind, {}, failure.text};
  }
  // A bus that goes away must not end the program.
  g_dbus_connection_set_exit_on_close(handle.connection, FALSE);
  secret_service_get(SECRET_SERVICE_NONE, op.cancellable(), &GlibOperation::on_ready, &op);
  got = op.wait();
  handle.service = secret_service_get_finish(got, &error);
  g_object_unref(got);
  if (handle.service == nullptr) {
    auto failure = classify(error);
    return SecretAnswer{failure.kind, {}, failure.text};
  }
  return std::nullopt;
}

// The names are literals and get no free function; the values are copies freed with the table.
// Lookup and store both build their attributes here, and the path is used as written: "/a/key" and
// "/a/../a/key" are two different entries.
GHashTable* attributes_for(const std::string& key_file) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(attributes, const_cast<char*>("application"), g_strdup(kApplication));
  g_hash_table_insert(attributes, const_cast<char*>("key-file"), g_strdup(key_file.c_str()));
  return attributes;
}

}  // namespace

SecretAnswer lookup_protection_key(const std::filesystem::path& key_file, std::chrono::milliseconds limit) {
  std::lock_guard lock(secret_mutex());
  GlibOperation op(limit);
  ServiceHandle handle;
  if (auto failed = open_service(op, handle)) return *failed;
  GHashTable* attributes = attributes_for(key_file.string());
  secret_service_lookup(handle.service, schema(), attributes, op.cancellable(), &GlibOperation::on_ready,
                        &op);
  // The answer is still pending, but the call keeps what it needs, so our reference can go.
  g_hash_table_unref(attributes);
  GAsyncResult* got = op.wait();
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_finish(handle.service, got, &error);
  g_object_unref(got);
  // Tested before the value: null comes back both for a failure and for an absent key. Reading a
  // failure as Missing could lead the caller to make a second key.
  if (error != nullptr) {
    auto failure = classify(error);
    return SecretAnswer{failure.kind, {}, failure.text};
  }
  if (value == nullptr) return SecretAnswer{SecretAnswer::Kind::Missing, {}, {}};
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  // The text belongs to the value, so it is copied by length before the release below.
  SecretAnswer answer{SecretAnswer::Kind::Found, std::string(text, length), {}};
  secret_value_unref(value);
  return answer;
}

AppResult<void> store_protection_key(const std::filesystem::path& key_file, std::string_view key_text,
                                     std::chrono::milliseconds limit) {
  std::lock_guard lock(secret_mutex());
  GlibOperation op(limit);
  ServiceHandle handle;
  if (auto failed = open_service(op, handle)) {
    // Callers get only text here: an absent service and a failing one are not told apart as they
    // are in a lookup.
    return fail(AppError::msg(fmt::format("Secret Service unavailable: {}", failed->detail)));
  }
  // A collection that lives only for the session would lose the key at log-out.
  secret_collection_for_alias(handle.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                              op.cancellable(), &GlibOperation::on_ready, &op);
  GAsyncResult* got = op.wait();
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(got, &error);
  g_object_unref(got);
  if (error != nullptr) {
    return fail(AppError::msg(fmt::format("Secret Service default collection: {}", classify(error).text)));
  }
  // Null without an error means no collection has the default alias; the store below then goes
  // ahead without this check.
  if (collection != nullptr) {
    // Copied, since the path belongs to the proxy released on the next line.
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    // For example "/org/freedesktop/secrets/collection/session" is refused, while a path ending in
    // "/collection/login" passes.
    if (path.ends_with("/collection/session")) {
      return fail(AppError::msg("Secret Service default collection is kept for this session only"));
    }
  }
  // The length is passed along because a string_view need not end in a null byte.
  SecretValue* value = secret_value_new(key_text.data(), static_cast<gssize>(key_text.size()), "text/plain");
  GHashTable* attributes = attributes_for(key_file.string());
  secret_service_store(handle.service, schema(), attributes, SECRET_COLLECTION_DEFAULT, kLabel, value,
                       op.cancellable(), &GlibOperation::on_ready, &op);
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  got = op.wait();
  // The error pointer is still null, as GLib requires: the collection step returned early if it
  // had set it.
  const gboolean stored = secret_service_store_finish(handle.service, got, &error);
  g_object_unref(got);
  if (!stored)
    return fail(AppError::msg(fmt::format("Secret Service store failed: {}", classify(error).text)));
  return {};
}

}  // namespace larkspan::platform
