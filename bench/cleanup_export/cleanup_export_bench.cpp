// The clean-up export and scan at size. `bench_cleanup_export [MiB] [files] [folder]`:
// 1. writes MiB (default 2048) of Codex session JSON lines as 8 MiB rollout files,
//    exports them all into one ZIP (plan, selection, deflate at the default level) and
//    compares the rate with `gzip -6` of the same files;
// 2. writes `files` (default 50,000) small rollout files with a state database of as many
//    threads and times one plan build.
// Everything lives in `folder` (default a new folder in /tmp) and is removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "sessions/cleanup/export_archive.hpp"
#include "sessions/cleanup/plan.hpp"

using namespace larkspan;
using namespace larkspan::sessions::cleanup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 8 MiB, or 8,388,608 bytes: the least size of each file in the export run.
constexpr std::size_t kFileBytes = 8u << 20;

// An id in the shape of a UUID with `n` as hexadecimal in the last group, so 255 ends in
// 0000000000ff. The same `n` gives the same id in file names, export ids and database rows, which
// is what ties them together.
std::string thread_id(std::uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "0197a1b2-c3d4-7e5f-8a9b-%012llx", static_cast<unsigned long long>(n));
  return text;
}

// Spreads the files over 28 day folders and takes the time of day from `n` as seconds. For n =
// 3700 the day is 3700 % 28 + 1 = 5 and the time 01-01-40, in the folder 2025/01/05. Times repeat
// for large `n`; the thread id keeps the names distinct.
fs::path rollout_path(const fs::path& sessions, std::uint64_t n) {
  const int day = static_cast<int>(n % 28) + 1;
  char folder[16];
  std::snprintf(folder, sizeof folder, "2025/01/%02d", day);
  char name[96];
  std::snprintf(name, sizeof name, "rollout-2025-01-%02dT%02d-%02d-%02d-%s.jsonl", day,
                static_cast<int>(n / 3600 % 24), static_cast<int>(n / 60 % 60), static_cast<int>(n % 60),
                thread_id(n).c_str());
  return sessions / folder / name;
}

/// Lines shaped like a Codex rollout: event records with prose, code and tool output.
std::string session_lines(std::size_t bytes, std::mt19937_64& random) {
  static const std::vector<std::string> words{
      "the",     "build",  "fails",   "because", "cargo", "test",   "function", "return", "value",   "error",
      "struct",  "import", "module",  "config",  "toml",  "proxy",  "request",  "model",  "respond", "stream",
      "session", "token",  "compile", "warning", "path",  "folder", "update",   "apply",  "patch",   "diff"};
  std::string out;
  // The spare 4 KiB holds the overrun of the last line, which is under 1.5 KB even with 120 of the
  // longest words, so the string never grows while it is filled.
  out.reserve(bytes + 4096);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(8, 120);
  std::uniform_int_distribution<std::uint32_t> number;
  // The size is tested only between lines, so the text ends with a complete record and is at least
  // `bytes` long, usually a little more.
  while (out.size() < bytes) {
    out += R"({"timestamp":"2025-01-15T10:)";
    out += std::to_string(number(random) % 60);
    out +=
        R"(:00.123Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")";
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      out += words[pick(random)];
      // Every 17th word is followed by a backslash and an n, the JSON escape, not a real newline,
      // which would break the record over two lines.
      out += (i % 17 == 16) ? "\\n" : " ";
    }
    out += R"("}],"id":"msg_)";
    out += std::to_string(number(random));
    out += "\"}}\n";
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // later step reads the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void export_bench(const fs::path& root, std::size_t mebibytes) {
  const fs::path codex = root / "export-codex";
  // A fixed seed repeats the same text on every run with the same standard library, so the archive
  // sizes of two runs can be compared.
  std::mt19937_64 random(7);
  // Rounds down to whole files but makes at least one: 2048 MiB gives 256 files, 20 gives 2, and 5
  // gives 1.
  const std::size_t files = std::max<std::size_t>(1, (mebibytes << 20) / kFileBytes);
  std::vector<std::string> ids;
  std::string file_list;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string bytes = session_lines(kFileBytes, random);
    const fs::path path = rollout_path(codex / "sessions", i);
    write_file(path, bytes);
    total += bytes.size();
    // The id must come from the same `i` as the file's path, or the export would be asked for a
    // session that has no file.
    ids.push_back("codexSessions:" + thread_id(i));
    file_list += " '" + path.string() + "'";
  }
  // Warm the page cache for both runs alike.
  std::system(("cat" + file_list + " > /dev/null").c_str());

  auto start = Clock::now();
  const int gzip =
      std::system(("gzip -6 -c" + file_list + " > '" + (root / "same.gz").string() + "'").c_str());
  const double gzip_seconds = seconds_since(start);
  const auto gzip_size = fs::file_size(root / "same.gz");
  // Its size is already taken; removing it here gives the disk space back before the export writes
  // its archive.
  fs::remove(root / "same.gz");

  CleanHomes homes;
  homes.codex_home = codex;
  homes.data_dir = root / "data";
  homes.database_path = homes.data_dir / "lk-dev.db";
  homes.now = std::chrono::system_clock::now();
  CleanupControl control;
  const fs::path destination = root / "export.zip";
  start = Clock::now();
  auto result = run_export(homes, ids, destination, control);
  const double export_seconds = seconds_since(start);
  // No figures are printed unless gzip succeeded and the export handled every file, since a
  // partial export would look faster than it is.
  if (!result || result->processed != files || gzip != 0) {
    std::fprintf(stderr, "export or gzip failed\n");
    std::exit(1);
  }
  const auto zip_size = fs::file_size(destination);
  // Megabytes of 10^6 bytes, so the default 2048 MiB is shown as about 2147 MB.
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("export: %zu files, %.0f MB of sessions\n", files, mb);
  std::printf("  codex_clean export : %6.2f s  %7.1f MB/s  archive %.1f MB\n", export_seconds,
              mb / export_seconds, static_cast<double>(zip_size) / 1e6);
  std::printf("  gzip -6            : %6.2f s  %7.1f MB/s  output  %.1f MB\n", gzip_seconds,
              mb / gzip_seconds, static_cast<double>(gzip_size) / 1e6);
  // Both runs read the same bytes, so the ratio of the rates is the inverse ratio of the times:
  // 2.00 means the export took half as long as gzip.
  std::printf("  export / gzip rate : %.2f\n", gzip_seconds / export_seconds);
  fs::remove_all(codex);
  fs::remove(destination);
}

void scan_bench(const fs::path& root, std::size_t files) {
  const fs::path codex = root / "scan-codex";
  fs::create_directories(codex);
  {
    auto db = database::Connection::open(codex / "state_5.sqlite");
    // The BEGIN stays open until the COMMIT after the loop. Without it SQLite would commit each
    // insert by itself, and preparing 50,000 threads would take far longer.
    if (!db || !db->exec("CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, first_user_message TEXT, "
                         "updated_at INTEGER, recency_at_ms INTEGER);"
                         "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
                         "BEGIN;")) {
      std::fprintf(stderr, "state database\n");
      std::exit(1);
    }
    for (std::size_t i = 0; i < files; ++i) {
      auto insert = db->prepare("INSERT INTO threads VALUES (?1, ?2, ?3, 1700000000, 1700000000000)");
      if (!insert ||
          !insert->bind_all(thread_id(i), "Fix the build of module " + std::to_string(i),
                            "please look at the failing test") ||
          !insert->run()) {
        std::exit(1);
      }
      // The last thread of each full ten becomes a child of the first: 9 of 0, 19 of 10. The
      // default 50,000 threads get 5,000 such edges, and fewer than ten threads get none.
      if (i % 10 == 9) {
        auto edge = db->prepare("INSERT INTO thread_spawn_edges VALUES (?1, ?2)");
        if (!edge || !edge->bind_all(thread_id(i - 9), thread_id(i)) || !edge->run()) std::exit(1);
      }
    }
    if (!db->exec("COMMIT;")) std::exit(1);
  }
  const std::string line = R"({"timestamp":"2025-01-15T10:00:00.000Z","type":"session_meta","payload":{}})"
                           "\n";
  // Uses the same numbers as the rows above, so each file has its thread in the state database.
  for (std::size_t i = 0; i < files; ++i) write_file(rollout_path(codex / "sessions", i), line);

  CleanHomes homes;
  homes.codex_home = codex;
  homes.data_dir = root / "data";
  homes.database_path = homes.data_dir / "lk-dev.db";
  homes.now = std::chrono::system_clock::now();
  // Writes the new files out to disk first, so that their write-back does not compete with the
  // timed scan.
  std::system("sync");
  const auto start = Clock::now();
  const auto groups = build_clean_plan(homes);
  const double took = seconds_since(start);
  // The index relies on the order of the groups build_clean_plan returns; if that order changes,
  // this prints the count of another group.
  std::printf("scan: %zu rollout files, %zu session items: %.2f s\n", files, groups[4].items.size(), took);
  fs::remove_all(codex);
}

}  // namespace

int main(int argc, char** argv) {
  // A 0, or text that is not a number, which strtoull reads as 0, skips that part of the run.
  const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000;
  fs::path root;
  if (argc > 3) {
    root = argv[3];
    fs::create_directories(root);
  } else {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/cleanup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    root = pattern;
  }
  if (mebibytes > 0) export_bench(root, mebibytes);
  if (files > 0) scan_bench(root, files);
  // Removes the folder given on the command line too, with whatever it held before the run, so it
  // must be one with nothing to keep.
  fs::remove_all(root);
  return 0;
}
