// The takeover against no takeover: a user's file, a sequence of edits drawn with a seed (tables
// and keys added, moved, deleted and renamed, comments, line ends, a byte order mark, Codex's own
// appends) made in the taken-over file between the program's writes, then an end of the
// takeover. The file after it must be the file the same edits leave without a takeover.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspan::testing {

struct DifferentialRun {
  std::uint64_t seed = 0;
  std::string file;                // the corpus file's name
  std::vector<std::string> steps;  // the edits and writes, in order, and the end
  std::string taken_over;          // the file as the takeover wrote it, before the edits
  std::string before_the_end;      // the taken-over file as the last step left it
  std::string expected;            // the user's file with the same edits, without a takeover
  std::string expected_finished;   // after a kill -9 cut a write: the same with the other end of
                                   // that write (made whole or not made), shown when neither matches
  std::string got;                 // the file after the end of the takeover
  std::string failure;             // a step that failed outright (a command's error)

  bool clean() const { return failure.empty() && expected == got; }
  /// The seed, the file, the steps and the first line where the two files part.
  std::string report() const;
};

struct DifferentialOptions {
  /// Also the program's saves of the connection between the edits.
  bool with_saves = false;
  /// Projects added to the file's end, for a large file.
  int extra_projects = 0;
  /// Also the program's other writes between the edits: privacy mode, a switch of the stored
  /// provider by the user and by the failover, and the judge's entry appearing and going.
  bool with_program_writes = false;
  /// Also claims of the service's managed connection (a real claim against a loopback console).
  bool with_claims = false;
  /// Also a workspace policy laid over the file and ended (a sync round's apply and its end),
  /// and the user typing over a line the policy laid.
  bool with_policy = false;
  /// Also mission control's entries and the local agents' entry appearing and going.
  bool with_entries = false;
  /// Ends with a kill -9 in the middle of a write of the file (the takeover off, a switch of the
  /// stored provider or a save of it with another model, cut at a step of the guarded writer in
  /// a real child), then the next start and its quit.
  bool with_kill = false;
};

/// One sequence: the file, the edits and the end are drawn from the seed alone.
DifferentialRun run_restore_differential(std::uint64_t seed, const DifferentialOptions& options = {});

}  // namespace larkspan::testing
