// The long run of the takeover against no takeover: runs seeded sequences until the first one
// whose file after the takeover differs from the file without one, and prints it with its seed.
//   lk_restore_differential [--from SEED] [--runs N] [--saves] [--writes] [--claims] [--policy]
//                           [--entries] [--kill] [--projects N] [--keep-going]
// --writes adds the program's other writes (privacy, switches, the judge's entry); --claims the
// managed connection's claims; --policy a workspace policy laid and ended; --entries mission
// control's and the local agents' entries; --kill ends with a kill -9 inside a write (the off, a
// switch or a save) and the next start.
// --keep-going runs every seed and prints one line for each that differs.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/runtime/runtime.hpp"
#include "support/takeover/restore_differential.hpp"

namespace {

/// The options a flag alone turns on.
struct Switch {
  std::string_view name;
  bool larkspan::testing::DifferentialOptions::*member;
};
using Options = larkspan::testing::DifferentialOptions;
constexpr Switch kSwitches[] = {
    {"--saves", &Options::with_saves},     {"--writes", &Options::with_program_writes},
    {"--claims", &Options::with_claims},   {"--policy", &Options::with_policy},
    {"--entries", &Options::with_entries}, {"--kill", &Options::with_kill},
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t from = 1;
  std::uint64_t runs = 1000;
  larkspan::testing::DifferentialOptions options;
  bool keep_going = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (arg == "--from") {
      from = std::strtoull(value, nullptr, 10);
      ++i;
    } else if (arg == "--runs") {
      runs = std::strtoull(value, nullptr, 10);
      ++i;
    } else if (arg == "--projects") {
      options.extra_projects = std::atoi(value);
      ++i;
    } else if (arg == "--keep-going") {
      keep_going = true;
    } else if (const auto flag = std::ranges::find(kSwitches, arg, &Switch::name);
               flag != std::end(kSwitches)) {
      options.*(flag->member) = true;
    } else {
      fmt::print(stderr,
                 "usage: {} [--from SEED] [--runs N] [--saves] [--writes] [--claims] [--policy] [--entries] "
                 "[--kill] [--projects N] [--keep-going]\n",
                 argv[0]);
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::off);
  std::uint64_t clean = 0;
  int status = 0;
  for (std::uint64_t seed = from; seed < from + runs; ++seed) {
    const auto run = larkspan::testing::run_restore_differential(seed, options);
    if (!run.clean()) {
      status = 1;
      if (!keep_going) {
        fmt::print("{}", run.report());
        break;
      }
      const auto report = run.report();
      const auto at = report.find("first difference");
      fmt::print("seed {} ({}): {}\n", seed, run.file,
                 at == std::string::npos ? run.failure : report.substr(at, report.find("---- taken") - at));
      continue;
    }
    ++clean;
  }
  fmt::print("{} of {} sequences ran clean (seeds from {})\n", clean, runs, from);
  larkspan::runtime::shutdown();
  return status;
}
