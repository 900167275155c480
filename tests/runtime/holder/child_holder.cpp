// A program that starts a child of every kind there is, then ends the way it is told once a byte
// comes on its standard input: it exits (returns from main) or aborts; "killed" waits for the
// test's SIGKILL. Each child writes "<its pid> [<its own child's pid>]" to a file named after its
// case in the folder given; once all are there, the holder writes "ready" there. What the
// launcher logs (a watcher that ended and its replacement) goes to its standard output.
//
//   lk_child_holder FOLDER killed|exits|aborts
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/child_start.hpp"

namespace {

namespace fs = std::filesystem;
using larkspan::runtime::ChildStart;

struct Case {
  const char* name;
  bool own_group;
  bool outlives_program;
  /// The child's script: "$1" is the file to write to (written beside and moved, so it is
  /// whole once it is there).
  const char* script;
  /// After its leader has ended: only reaped, or reaped and let go of.
  enum { Running, Reaped, Released } after;
};

constexpr const char* kWithChild = "sleep 300 & echo \"$$ $!\" > \"$1.part\" && mv \"$1.part\" \"$1\"; wait";
constexpr const char* kAlone = "echo \"$$\" > \"$1.part\" && mv \"$1.part\" \"$1\"; exec sleep 300";
constexpr const char* kLeavesChild = "sleep 300 & echo \"$$ $!\" > \"$1.part\" && mv \"$1.part\" \"$1\"";

constexpr Case kCases[] = {
    {"group", true, false, kWithChild, Case::Running},
    {"alone", false, false, kAlone, Case::Running},
    {"reaped", true, false, kLeavesChild, Case::Reaped},
    {"released", true, false, kLeavesChild, Case::Released},
    {"kept", true, true, kWithChild, Case::Running},
    {"kept-alone", false, true, kAlone, Case::Running},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const fs::path folder = argv[1];
  const std::string ending = argv[2];
  for (const Case& c : kCases) {
    ChildStart start;
    start.program = "/bin/sh";
    start.argv = {"sh", "-c", c.script, "sh", (folder / c.name).string()};
    start.streams = {larkspan::runtime::kNullDevice, larkspan::runtime::kNullDevice,
                     larkspan::runtime::kNullDevice};
    start.new_process_group = c.own_group;
    start.default_signals = true;
    start.outlives_program = c.outlives_program;
    const auto pid = larkspan::runtime::start_child(start);
    if (!pid) return 3;
    if (c.after == Case::Running) continue;
    while (::waitpid(*pid, nullptr, 0) < 0) {
    }
    larkspan::runtime::child_reaped(*pid);
    if (c.after == Case::Released) larkspan::runtime::child_released(*pid);
  }
  for (const Case& c : kCases) {
    while (!fs::exists(folder / c.name)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(folder / "ready") << "ready\n";
  char go = 0;
  while (::read(STDIN_FILENO, &go, 1) < 0) {
  }
  if (ending == "exits") return 0;
  if (ending == "aborts") std::abort();
  for (;;) ::pause();
}
