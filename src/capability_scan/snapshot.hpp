// The capability scan's snapshot: "capability-scan.json" in the data folder and
// its in-memory copy, the list of running checks, the scan view and the learned
// facts handed to the proxy. Called by the driver, the commands and start-up;
// never holds a lock while a file is read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "capability_scan/records.hpp"

namespace larkspan::capability_scan {

inline constexpr std::string_view kSnapshotFileName = "capability-scan.json";
/// How long a gateway measurement stays usable: reused by scans, taught to the proxy.
inline constexpr std::int64_t kMeasurementLifetimeSecs = 604'800;

/// The data folder joined with "capability-scan.json".
std::filesystem::path snapshot_path();

/// Reads a snapshot file's text: one record, then only white space.
record::ReadResult<Stored> parse_stored(std::string_view text);

/// The snapshot: the in-memory copy, else the file (read once per process), else empty.
/// Blocking (a file read) on the first call.
Stored load_snapshot();

/// The scan view: every stored item in id order and the running checks.
ScanView snapshot_with_state();

/// Merges items into the snapshot: with a key ending in ":" every stored item whose
/// id starts with it goes first; each new item replaces the one with its id. Then
/// the learned facts go to their users, the file is written and the copy replaced
/// (kept in memory even when the write fails). Blocking (a file write).
void record_items(std::string_view key, std::vector<ScanItem> items);

/// The running list, replaced, shortened by one name, or copied.
void set_running(std::vector<std::string> names);
void finish_running(std::string_view name);
std::vector<std::string> running_checks();

/// Sends "capability-scan-updated" with the current view.
void emit_updated();

/// Seconds since 1970-01-01 UTC.
std::int64_t now_unix_secs();

/// Hands gateway measurements younger than 7 days to the proxy's learned body
/// limits, with the rest of their 7 days as lifetime.
void apply_learned_facts(const Stored& snapshot);

/// Forgets the in-memory copy and the running list (tests start from a fresh process state).
void reset_for_tests();

}  // namespace larkspan::capability_scan
