/*
 * Turns the skills-sync user commands into coroutines over the stored sync state, the vault key
 * functions and the server client, and puts them in the command table. A handler checks its
 * arguments first, then works on the state or calls the sync front, and ends in a JSON value or in
 * a `CommandFailure` made by `failed`. The handlers that save state themselves hold the sync lock
 * from load to save, so another holder of that lock cannot change the state in between. A new key
 * enters the stored state only after the server has answered for its vault.
 */
#include "skills/sync_commands.hpp"

#include <boost/json.hpp>

#include "base/support/crypto_primitives.hpp"
#include "commands/async_command.hpp"
#include "skills/sync_api.hpp"
#include "skills/sync_front.hpp"

namespace larkspan::skills {
namespace commands_detail {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult failed(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

/// The listing's public keys are this key's.
bool keys_match(const api::VaultListing& listing, const vault::VaultKeys& keys) {
  // A listed key whose text did not decode is empty, so the size test turns it down before the
  // views are compared.
  return listing.sign_pub.size() == 32 && listing.enc_pub.size() == 32 &&
         listing.sign_pub == keys.signing_public_view() && listing.enc_pub == keys.encryption_public_view();
}

/// A fresh history for a new key: the endpoint and automatic sync are kept.
void store_key(Stored& stored, std::string key) {
  stored.key = std::move(key);
  // The engine takes a base whose revision equals the listed one as proof that the remote copy is
  // unchanged, without fetching it. Bases must therefore not outlive the key they were recorded
  // under.
  stored.objects.clear();
  stored.last_report.reset();
}

asio::awaitable<CommandResult> sync_status(CommandArgs) {
  auto op = sync::status();
  auto status = co_await std::move(op);
  if (!status) co_return failed(std::move(status.error()));
  co_return record::to_value(*status);
}

// Makes a new secret, creates its vault on the server and only then stores the key, so a refused
// or failed request leaves the stored state untouched.
asio::awaitable<CommandResult> sync_create(CommandArgs) {
  auto lock_op = sync::lock_sync();
  auto guard = co_await std::move(lock_op);
  auto load_op = sync::load();
  auto stored = co_await std::move(load_op);
  if (!stored) co_return failed(std::move(stored.error()));
  // Tested under the lock and before any request: a stored key is not replaced here, because its
  // vault could no longer be opened from this state.
  if (!stored->key.empty()) co_return failed(error_text("already_configured"));
  auto secret = vault::new_sync_secret();
  if (!secret) co_return failed(error_text("io", secret.error()));
  auto keys = vault::derive_vault_keys(*secret);
  auto client = api::connect(*stored, keys);
  if (!client) co_return failed(api::error_text(client.error()));
  auto put_op = (*client)->put_vault();
  auto created = co_await std::move(put_op);
  // The value tells a new vault (true) from one that existed (false). Both are accepted, and just
  // an error ends the command.
  if (!created) co_return failed(api::error_text(created.error()));
  std::string key = vault::format_sync_key(*secret);
  // `store_key` receives a copy, so the local `key` is still whole for the answer below.
  store_key(*stored, key);
  auto save_op = sync::save(*stored);
  auto saved = co_await std::move(save_op);
  if (!saved) {
    crypto::wipe(key);
    co_return failed(std::move(saved.error()));
  }
  // The JSON value holds its own copy of the text, so it has to be built before the wipe.
  boost::json::value out(key);
  crypto::wipe(key);
  co_return out;
}

// Takes over a key typed by the user once the server has shown that its vault exists and carries
// the same public keys. Unlike `sync_create` it does not test for a stored key: a successful join
// replaces that key and drops its bases, while a failure before the save leaves the file alone.
asio::awaitable<CommandResult> sync_join(CommandArgs args) {
  auto typed = args.text("key");
  if (!typed) co_return failed(typed.error().display());
  auto secret = vault::parse_sync_key(*typed);
  // Comes before the test of `secret`, so the typed text is wiped whether or not it parsed.
  crypto::wipe(*typed);
  if (!secret) co_return failed(error_text(vault::key_error_code(secret.error())));
  auto lock_op = sync::lock_sync();
  auto guard = co_await std::move(lock_op);
  auto load_op = sync::load();
  auto stored = co_await std::move(load_op);
  if (!stored) co_return failed(std::move(stored.error()));
  auto keys = vault::derive_vault_keys(*secret);
  auto client = api::connect(*stored, keys);
  if (!client) co_return failed(api::error_text(client.error()));
  auto list_op = (*client)->get_vault();
  auto listing = co_await std::move(list_op);
  if (!listing) co_return failed(api::error_text(listing.error()));
  if (!keys_match(*listing, *keys)) co_return failed(error_text("vault_keys_mismatch"));
  store_key(*stored, vault::format_sync_key(*secret));
  auto save_op = sync::save(*stored);
  auto saved = co_await std::move(save_op);
  if (!saved) co_return failed(std::move(saved.error()));
  co_return nullptr;
}

asio::awaitable<CommandResult> sync_reveal_key(CommandArgs) {
  auto load_op = sync::load();
  auto stored = co_await std::move(load_op);
  if (!stored) co_return failed(std::move(stored.error()));
  if (stored->key.empty()) co_return failed(error_text("not_configured"));
  boost::json::value out(stored->key);
  // The answer already has its copy, so wiping the loaded one does not change what is returned.
  crypto::wipe(stored->key);
  co_return out;
}

// Shared end of `sync_run` and `sync_resolve`. With an empty map no conflict is decided for the
// user, and the report lists it as a conflict.
asio::awaitable<CommandResult> report_of(std::map<std::string, Choice> choices) {
  auto op = sync::run_now(std::move(choices));
  auto report = co_await std::move(op);
  if (!report) co_return failed(std::move(report.error()));
  co_return record::to_value(*report);
}

asio::awaitable<CommandResult> sync_run(CommandArgs) {
  auto op = report_of({});
  co_return co_await std::move(op);
}

asio::awaitable<CommandResult> sync_resolve(CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return failed(id.error().display());
  auto choice =
      args.record("choice", [](const boost::json::value& v) { return record::from_value<Choice>(v); });
  if (!choice) co_return failed(choice.error().display());
  // Holds the answer for one id. Other conflicts met in the same run stay open.
  std::map<std::string, Choice> choices{{*id, *choice}};
  auto op = report_of(std::move(choices));
  co_return co_await std::move(op);
}

asio::awaitable<CommandResult> sync_set_auto(CommandArgs args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return failed(enabled.error().display());
  {
    // The inner block ends the guard's life before `sync::status` is called, so this command does
    // not hold the lock while the status is read.
    auto lock_op = sync::lock_sync();
    auto guard = co_await std::move(lock_op);
    auto load_op = sync::load();
    auto stored = co_await std::move(load_op);
    if (!stored) co_return failed(std::move(stored.error()));
    stored->auto_sync = *enabled;
    auto save_op = sync::save(*stored);
    auto saved = co_await std::move(save_op);
    if (!saved) co_return failed(std::move(saved.error()));
  }
  auto op = sync::status();
  auto status = co_await std::move(op);
  if (!status) co_return failed(std::move(status.error()));
  co_return record::to_value(*status);
}

asio::awaitable<CommandResult> sync_forget(CommandArgs) {
  auto op = sync::forget_local();
  auto forgotten = co_await std::move(op);
  if (!forgotten) co_return failed(std::move(forgotten.error()));
  co_return nullptr;
}

// Deletes on the server first and forgets locally second. If the request fails, the local key is
// kept and the command can be repeated with it.
asio::awaitable<CommandResult> sync_delete_cloud(CommandArgs) {
  {
    auto lock_op = sync::lock_sync();
    auto guard = co_await std::move(lock_op);
    auto load_op = sync::load();
    auto stored = co_await std::move(load_op);
    if (!stored) co_return failed(std::move(stored.error()));
    auto keys = sync::configured_keys(*stored);
    if (!keys) co_return failed(std::move(keys.error()));
    auto client = api::connect(*stored, *keys);
    if (!client) co_return failed(api::error_text(client.error()));
    auto delete_op = (*client)->delete_vault();
    auto deleted = co_await std::move(delete_op);
    // A vault that is already gone counts as deleted, so a repeat after a failed local step can
    // still reach `forget_local`.
    if (!deleted && deleted.error().kind != api::ApiError::Kind::VaultNotFound) {
      co_return failed(api::error_text(deleted.error()));
    }
  }
  auto op = sync::forget_local();
  auto forgotten = co_await std::move(op);
  if (!forgotten) co_return failed(std::move(forgotten.error()));
  co_return nullptr;
}

}  // namespace
}  // namespace commands_detail

AppResult<void> register_sync_commands(commands::CommandTable& table) {
  using namespace commands_detail;
  struct Entry {
    std::string_view name;
    asio::awaitable<CommandResult> (*handler)(CommandArgs);
  };
  const Entry entries[] = {{"skills_sync_status", &sync_status},
                           {"skills_sync_create", &sync_create},
                           {"skills_sync_join", &sync_join},
                           {"skills_sync_reveal_key", &sync_reveal_key},
                           {"skills_sync_run", &sync_run},
                           {"skills_sync_resolve", &sync_resolve},
                           {"skills_sync_set_auto", &sync_set_auto},
                           {"skills_sync_forget", &sync_forget},
                           {"skills_sync_delete_cloud", &sync_delete_cloud}};
  for (const auto& entry : entries) {
    // Stops at the first refused name and hands its error on; entries registered before it are not
    // taken back here.
    if (auto registered = commands::register_async_awaitable(table, entry.name, entry.handler); !registered) {
      return registered;
    }
  }
  return {};
}

}  // namespace larkspan::skills
