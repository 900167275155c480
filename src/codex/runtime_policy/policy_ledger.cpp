// The workspace policy ledger: which key paths of config.toml the program changed, the value
// it wrote and the value before its first change. Read, merged and written under one lock.
#include <spdlog/spdlog.h>

#include <system_error>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"

namespace larkspan::codex_runtime_policy {

namespace {
constexpr std::uint64_t kMaxLedgerBytes = 4 * 1024 * 1024;
}  // namespace

std::mutex& ledger_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

PolicyLedger load_policy_ledger(const std::filesystem::path& data_dir) {
  auto text = config::read_state_bytes(data_dir / kLedgerFileName, kMaxLedgerBytes);
  if (!text) return {};
  auto ledger = record::from_text<PolicyLedger>(*text);
  return ledger ? std::move(*ledger) : PolicyLedger{};
}

void merge_ledger_changes(PolicyLedger& ledger, const std::vector<PolicyChange>& changes) {
  for (const PolicyChange& change : changes) {
    auto it = ledger.find(change.key_path);
    if (it != ledger.end()) {
      // Unchanged since the program wrote it: the original stays. Changed by someone
      // else meanwhile: what they set becomes the original.
      if (it->second.written != change.before) it->second.original = change.before;
      it->second.written = change.after;
    } else if (change.before != change.after) {
      ledger.emplace(change.key_path, PolicyLedgerEntry{change.after, change.before});
    }
  }
}

void record_policy_ledger(const std::vector<PolicyChange>& changes) {
  if (changes.empty()) return;
  record_policy_ledger(config::get_app_config_dir(), changes);
}

void record_policy_ledger(const std::filesystem::path& data_dir, const std::vector<PolicyChange>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(ledger_lock());
  PolicyLedger ledger = load_policy_ledger(data_dir);
  const PolicyLedger before = ledger;
  merge_ledger_changes(ledger, changes);
  if (ledger == before) return;
  const auto path = data_dir / kLedgerFileName;
  if (ledger.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  if (auto written = config::write_state_file(path, record::to_pretty(ledger)); !written) {
    spdlog::warn("workspace policy ledger not saved: {}",
                 "workspace policy ledger write failed: " + written.error().display());
  }
}

}  // namespace larkspan::codex_runtime_policy
