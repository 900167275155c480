// What the clean-up commands share: the gate that lets one of them run at a time, the
// cancel flag, the selection of requested ids against a fresh plan, the result record
// and the "codex-clean-progress" event. The gate and the flag live in one
// `CleanupControl` per process (the feature's); nothing here touches the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "sessions/cleanup/plan.hpp"

namespace larkspan::sessions::cleanup {

inline constexpr std::string_view kBusy = "clean.busy";
inline constexpr std::string_view kScanFailed = "clean.scanFailed";
inline constexpr std::string_view kExportFailed = "clean.exportFailed";
inline constexpr std::string_view kBadDestination = "clean.badDestination";
inline constexpr std::string_view kProgressEvent = "codex-clean-progress";

/// The gate shared by scan, deletion and export, and the flag `codex_clean_cancel` sets.
class CleanupControl {
 public:
  /// Holds the gate until dropped.
  class Permit {
   public:
    explicit Permit(CleanupControl& control) : control_(&control) {}
    Permit(Permit&& other) noexcept : control_(std::exchange(other.control_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (control_ != nullptr) control_->held_.store(false);
    }

   private:
    CleanupControl* control_;
  };

  /// The gate without waiting; nothing when another command holds it.
  std::optional<Permit> try_enter() {
    if (held_.exchange(true)) return std::nullopt;
    return Permit(*this);
  }

  void cancel() { cancelled_.store(true); }
  void clear_cancel() { cancelled_.store(false); }
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> cancelled_{false};
};

struct CleanFailure {
  std::string id;
  std::string label;
  std::string reason;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("CleanFailure", field("id", &CleanFailure::id), field("label", &CleanFailure::label),
                  field("reason", &CleanFailure::reason));
  }
};

/// The answer of deletion and export.
struct CleanResult {
  std::uint64_t processed = 0;
  std::uint64_t freed_bytes = 0;
  std::vector<CleanFailure> failures;
  bool cancelled = false;
  std::optional<std::string> destination;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = CleanResult;
    return define("CleanResult", field("processed", &S::processed), field("freedBytes", &S::freed_bytes),
                  field("failures", &S::failures), field("cancelled", &S::cancelled),
                  field("destination", &S::destination).write_null());
  }
};

/// The payload of "codex-clean-progress".
struct CleanProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::string current;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = CleanProgress;
    return define("CleanProgress", field("phase", &S::phase), field("done", &S::done),
                  field("total", &S::total), field("bytes", &S::bytes), field("current", &S::current));
  }
};

/// One requested item found in the fresh plan, with what its group allows.
struct SelectionEntry {
  std::string group_id;
  CleanItem item;
  bool requires_codex_stopped = false;
  bool exportable = false;
  CleanAction action = CleanAction::None;
};

void push_failure(CleanResult& result, std::string_view id, std::string_view label, std::string_view reason);

/// The requested ids in request order (repeats dropped); unknown ids and ids of groups
/// whose action is "none" become "notFound" failures labelled with the id.
std::vector<SelectionEntry> select_items(const std::vector<CleanGroup>& groups,
                                         const std::vector<std::string>& ids, CleanResult& result);

/// Pushes one progress event; a failure to deliver it is ignored.
void emit_progress(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                   std::string_view current);

}  // namespace larkspan::sessions::cleanup
