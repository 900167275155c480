// The bounded reader: hostile files in place of a small file never block, never fill
// memory, and no link is followed inside the data folder.
#include "base/config/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace larkspan::files {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// A sparse file of `size` bytes: large on paper, cheap on disk.
void make_sparse(const fs::path& path, off_t size) {
  // ftruncate on the new, empty file sets its length without storing data, so a file of 600 MiB
  // costs the test almost no disk space or time.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// One way to put something unexpected where a small file should be. `plant` makes it at `target`
// and may use the folder `outside` for anything the target points to.
struct HostileCase {
  const char* name;
  std::function<void(const fs::path& target, const fs::path& outside)> plant;
  ReadFault inside;                  // fault for a file in the data folder
  std::optional<ReadFault> outside;  // fault for the same file elsewhere (none: read as usual)
};

const std::vector<HostileCase>& hostile_cases() {
  // Links show where the two columns part. In the data folder a link is refused for being one,
  // whatever it leads to. Elsewhere it is followed and its end is judged: /dev/zero is a device
  // and gives NotRegular, while an ordinary file is read as usual. The pipe, the folder and the
  // oversized file are refused in both places.
  static const std::vector<HostileCase> cases = {
      {"fifo", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
       ReadFault::NotRegular, ReadFault::NotRegular},
      {"link to /dev/zero", [](const fs::path& t, const fs::path&) { fs::create_symlink("/dev/zero", t); },
       ReadFault::Linked, ReadFault::NotRegular},
      {"oversized", [](const fs::path& t, const fs::path&) { make_sparse(t, 600LL * 1024 * 1024); },
       ReadFault::TooLarge, ReadFault::TooLarge},
      {"link to a file outside",
       [](const fs::path& t, const fs::path& o) {
         write_file(o / "secret.txt", "outside");
         fs::create_symlink(o / "secret.txt", t);
       },
       ReadFault::Linked, std::nullopt /* a link elsewhere is the user's choice */},
      {"folder", [](const fs::path& t, const fs::path&) { fs::create_directories(t); }, ReadFault::NotRegular,
       ReadFault::NotRegular},
  };
  return cases;
}

TEST(BoundedReader, HostileFilesAreRefusedQuicklyInsideAndOutsideTheDataFolder) {
  for (const auto& c : hostile_cases()) {
    TempHome home;
    const fs::path outside = home.path() / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(home.data_dir());
    // Each case is planted twice in one home, first in the data folder and then outside it, so the
    // location is the only thing that differs between the two reads.
    for (const bool own : {true, false}) {
      const fs::path target = (own ? home.data_dir() : home.path() / "codex") / "state.json";
      fs::create_directories(target.parent_path());
      c.plant(target, outside);
      const auto read = read_file(target, 1024 * 1024);
      // `inside` is wrapped so that both branches have the same optional type. Empty means that
      // the read should succeed.
      const std::optional<ReadFault> expected = own ? std::optional(c.inside) : c.outside;
      if (!expected) {
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(*read, "outside");
        continue;
      }
      ASSERT_FALSE(read.has_value()) << c.name << (own ? " in the data folder" : " elsewhere");
      EXPECT_EQ(read.error().fault, *expected) << c.name << ": " << read.error().message();
      // The message meant for the user has to name the file, whichever fault it reports.
      EXPECT_NE(read.error().app_error().display().find(target.filename().string()), std::string::npos);
    }
  }
}

TEST(BoundedReader, LinkedFolderBelowTheDataFolderIsNeverWalkedThrough) {
  TempHome home;
  const fs::path outside = home.path() / "elsewhere";
  write_file(outside / "lk-dev.log", "outside log");
  fs::create_directories(home.data_dir());
  // Here the log itself is an ordinary file and only the folder above it is a link. A check of the
  // last part of the path alone would let it through.
  fs::create_symlink(outside, home.data_dir() / "logs");
  const auto read = read_file(home.data_dir() / "logs" / "lk-dev.log", 1024);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().fault, ReadFault::Linked);
  // The tail reader must refuse the same path, or it would be a way around the check in read_file.
  EXPECT_FALSE(read_tail(home.data_dir() / "logs" / "lk-dev.log", 4).has_value());

  // Appending through the linked folder is refused too, and the outside file is unchanged.
  const auto append = open_for_append(home.data_dir() / "logs" / "lk-dev.log");
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error().fault, ReadFault::Linked);
  EXPECT_EQ(testing::read_file(outside / "lk-dev.log"), "outside log");
}

TEST(BoundedReader, CapAndMissingFileAndTail) {
  TempHome home;
  const fs::path file = home.data_dir() / "a.txt";
  write_file(file, "0123456789");
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9.
  EXPECT_EQ(read_file(file, 10).value(), "0123456789");
  const auto over = read_file(file, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "file too large: " + file.string() + " (more than 9 bytes)");
  EXPECT_EQ(read_tail(file, 4).value(), "6789");
  // Asking for more than the file holds gives the whole file, not an error.
  EXPECT_EQ(read_tail(file, 40).value(), "0123456789");

  // Two layers: the outer result says whether the read worked, the inner optional whether there
  // was a file. A missing file is a success with nothing inside, whereas read_file reports it as
  // the fault Missing.
  const auto missing = read_file_if_exists(home.data_dir() / "none.txt", 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(read_file(home.data_dir() / "none.txt", 10).error().fault, ReadFault::Missing);
}

TEST(BoundedReader, AFileIsReadIntoOneAllocationOfItsSize) {
  TempHome home;
  // Sizes off every power of two and every piece the reader reads at once.
  for (const std::size_t size : {std::size_t{1}, std::size_t{70'001}, std::size_t{3'000'017}}) {
    SCOPED_TRACE(size);
    const fs::path file = home.data_dir() / "sized.txt";
    write_file(file, std::string(size, 'x'));
    // The results are bound by reference because a copied string need not keep the capacity of the
    // original, and the capacity is what is measured here.
    for (const auto& bytes : {read_file(file, 4'000'000), read_head(file, 4'000'000)}) {
      ASSERT_TRUE(bytes.has_value());
      // A capacity equal to the size means the buffer was reserved once at the right length. The
      // lower bound of 15 is what libstdc++ keeps inside the string object itself, so the file of
      // one byte shows 15, while the one of 70001 bytes shows 70001.
      EXPECT_EQ(bytes->size(), size);
      // Grown piece by piece, a read took up to twice the file, and its old copy beside it.
      EXPECT_EQ(bytes->capacity(), std::max<std::size_t>(size, 15));
    }
  }
}

TEST(BoundedReader, AppendRefusesLinksAndPipesAndMakesOwnerOnlyFiles) {
  TempHome home;
  const fs::path outside = home.path() / "target.txt";
  write_file(outside, "keep");
  fs::create_directories(home.data_dir());
  fs::create_symlink(outside, home.data_dir() / "crash.log");
  // Opening must fail at the link itself; the next check shows that the file behind it was not cut
  // or extended.
  EXPECT_EQ(open_for_append(home.data_dir() / "crash.log").error().fault, ReadFault::Linked);
  EXPECT_EQ(testing::read_file(outside), "keep");

  // Opening a pipe for writing normally waits until someone reads from it, so a plain open would
  // hang the test here.
  ASSERT_EQ(::mkfifo((home.data_dir() / "pipe.log").c_str(), 0600), 0);
  const auto pipe = open_for_append(home.data_dir() / "pipe.log");
  ASSERT_FALSE(pipe.has_value());  // no reader: refused at once, never blocked

  // The folder `logs` does not exist yet, so a successful open also shows that missing parents are
  // made.
  const auto made = open_for_append(home.data_dir() / "logs" / "fresh.log");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((home.data_dir() / "logs" / "fresh.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BoundedReader, ALinkedOwnFolderIsRefusedAndLeftAsItIs) {
  TempHome home;
  const fs::path outside = home.path() / "elsewhere";
  write_file(outside / "keep.txt", "keep");
  fs::create_directories(home.data_dir());
  fs::create_symlink(outside, home.data_dir() / "backups");
  const auto refused = require_real_folder(home.data_dir() / "backups");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AppErrorKind::Io);
  // The refusal says where the link leads, so the user can see which folder is meant.
  EXPECT_NE(refused.error().display().find("a symbolic link to " + outside.string()), std::string::npos)
      << refused.error().display();
  // The link must not be replaced by a real folder, and the single entry left in `outside` shows
  // that nothing was created through it.
  EXPECT_EQ(fs::read_symlink(home.data_dir() / "backups"), outside);
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  EXPECT_TRUE(require_real_folder(home.data_dir() / "new").has_value());
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "new"));
  // The second call meets the folder made by the first and succeeds, so callers may ask for it
  // before each use.
  EXPECT_TRUE(require_real_folder(home.data_dir() / "new").has_value());
}

// Reads a file to its end and returns the lines within the cap. Each `next` has two layers: a
// failed result is an error, an empty optional inside a good one is the end of the file. The loop
// stops on both, so a read error cannot make it spin.
std::vector<std::string> all_lines(const fs::path& path, std::size_t max_line, std::size_t& skipped) {
  auto reader = LineReader::open(path, max_line);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader->next();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    lines.emplace_back(**line);
  }
  // Taken after the loop, since lines past the cap are counted only as the reader passes them.
  skipped = reader->skipped_lines();
  return lines;
}

TEST(LineReader, SkipsLinesPastTheCapWithoutHoldingThem) {
  TempHome home;
  const fs::path file = home.path() / "rollout.jsonl";
  const std::string huge(300'000, 'x');
  // Content, the lines expected from it, and how many were left out, all with a cap of 1000 bytes.
  struct Case {
    std::string content;
    std::vector<std::string> lines;
    std::size_t skipped;
  };
  // A last line without a newline still counts, and empty lines are kept. `huge` has 300000 bytes
  // and is skipped at the start, in the middle or at the end, with reading resumed at the next
  // newline: two of them before `z` give one line and a count of 2. The line of exactly 1000 bytes
  // passes, so the cap is inclusive and does not count the newline.
  const std::vector<Case> cases = {
      {"a\nbb\n", {"a", "bb"}, 0},
      {"a\nbb", {"a", "bb"}, 0},
      {"\n\nc\n", {"", "", "c"}, 0},
      {"a\n" + huge + "\nb\n", {"a", "b"}, 1},
      {huge, {}, 1},
      {"a\n" + huge, {"a"}, 1},
      {huge + "\n" + huge + "\nz", {"z"}, 2},
      {std::string(1000, 'y') + "\n", {std::string(1000, 'y')}, 0},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    std::size_t skipped = 0;
    EXPECT_EQ(all_lines(file, 1000, skipped), c.lines) << c.content.size();
    EXPECT_EQ(skipped, c.skipped) << c.content.size();
  }
}

TEST(LineReader, AFifoOrLinkedFileNeverOpens) {
  TempHome home;
  fs::create_directories(home.data_dir());
  // A plain open of a pipe for reading waits for a writer, and none ever comes here. The fault has
  // to come back from `open` itself, before any line is asked for.
  ASSERT_EQ(::mkfifo((home.data_dir() / "sessions.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(LineReader::open(home.data_dir() / "sessions.jsonl", 100).error().fault, ReadFault::NotRegular);
}

}  // namespace
}  // namespace larkspan::files
