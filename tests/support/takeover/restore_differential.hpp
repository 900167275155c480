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
};

/// One sequence: the file, the edits and the end are drawn from the seed alone.
DifferentialRun run_restore_differential(std::uint64_t seed, const DifferentialOptions& options = {});

}  // namespace larkspan::testing
