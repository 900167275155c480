// The one ZIP writer: entries read back (deflated, 0600, 1980-01-01), the temporary
// file's life, streamed files with read failures and cancellation, the empty archive
// and the Zip64 records, checked with our reader and, when present, Python's zipfile.
#include "base/zip/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_home.hpp"
#include "support/zip_reader.hpp"

namespace larkspan::zip {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

class ZipWriterTest : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  fs::path destination = home.path() / "out.zip";
  // A single buffer is lent to each add_file call through copy(). Its size sets the chunk, so
  // tests size their files in multiples of kCopyBufferBytes.
  std::vector<char> buffer = std::vector<char>(kCopyBufferBytes);

  std::span<char> copy() { return {buffer.data(), buffer.size()}; }

  // Reads the destination itself, which holds the new archive only after commit().
  larkspan::testing::ZipArchiveView directory() {
    auto view = larkspan::testing::read_zip_directory(read_file(destination));
    EXPECT_TRUE(view) << view.error();
    return view ? *view : larkspan::testing::ZipArchiveView{};
  }

  /// Python's own check of the archive (names and CRCs), when Python is there.
  void python_accepts(std::size_t expected_entries) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return;
    // testzip() returns None when each entry's CRC matches. A failed assert ends Python with a
    // nonzero status, which the caller sees through std::system.
    const std::string script =
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
        "assert len(z.infolist()) == int(sys.argv[2]), len(z.infolist())\n";
    write_file(home.path() / "check.py", script);
    const std::string command = "python3 '" + (home.path() / "check.py").string() + "' '" +
                                destination.string() + "' " + std::to_string(expected_entries);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(ZipWriterTest, EntriesAreDeflatedOwnerOnlyAndDatedAtTheEpochOfTheFormat) {
  // Three full buffers and a rest of 17 bytes, so both whole chunks and a short last one are
  // copied.
  write_file(home.path() / "big.jsonl", std::string(3 * kCopyBufferBytes + 17, 'x'));
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->add("a.txt", "hello"));
  ASSERT_TRUE(archive->add("empty", ""));
  EXPECT_EQ(archive->add_file("dir/big.jsonl", home.path() / "big.jsonl", copy()), AddOutcome::Done);
  ASSERT_TRUE(archive->add("caf\xC3\xA9.txt", "accent"));
  EXPECT_EQ(archive->entry_count(), 4u);
  // Counts content before compression, without names or headers: 5 for "hello", 0 for the empty
  // entry, the big file, and 6 for "accent".
  EXPECT_EQ(archive->bytes_in(), 5 + 3 * kCopyBufferBytes + 17 + 6);
  ASSERT_TRUE(archive->commit());

  const std::string bytes = read_file(destination);
  const auto view = directory();
  ASSERT_EQ(view.entries.size(), 4u);
  EXPECT_FALSE(view.zip64_end);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"a.txt", "hello"},
      {"empty", ""},
      {"dir/big.jsonl", std::string(3 * kCopyBufferBytes + 17, 'x')},
      {"caf\xC3\xA9.txt", "accent"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = view.entries[i];
    EXPECT_EQ(entry.name, expected[i].first);
    EXPECT_EQ(entry.method, 8);
    // The regular-file type bits, 0100000, together with permissions 0600.
    EXPECT_EQ(entry.mode, 0100600u);
    // The format packs a date as years since 1980, shifted by 9, then the month shifted by 5, then
    // the day: 0 + 32 + 1 = 33, or 0x21.
    EXPECT_EQ(entry.date, 0x21);  // 1980-01-01
    EXPECT_EQ(entry.time, 0);
    auto content = larkspan::testing::read_zip_entry(bytes, entry);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, expected[i].second);
  }
  EXPECT_EQ(view.entries[3].flags & 0x800, 0x800);  // UTF-8 name
  python_accepts(4);
}

TEST_F(ZipWriterTest, TheTemporaryFileIsOwnerOnlyAndReplacesTheDestinationOnlyWhenCommitted) {
  // An old archive and a stale temporary file are both in place, so the test shows which one is
  // replaced, and when.
  write_file(destination, "old archive");
  write_file(fs::path(destination.string() + ".part"), "stale");
  ::umask(022);
  {
    auto archive = ZipWriter::create(destination);
    ASSERT_TRUE(archive);
    const fs::path part = archive->temporary_path();
    EXPECT_EQ(part, fs::path(destination.string() + ".part"));
    struct stat metadata {};
    ASSERT_EQ(::stat(part.c_str(), &metadata), 0);
    // Under umask 022 a file created with the usual 0666 would end up as 0644, so 0600 must come
    // from the writer itself.
    EXPECT_EQ(metadata.st_mode & 0777, 0600u);
    EXPECT_EQ(metadata.st_size, 0);  // the stale file was replaced by a new one
    ASSERT_TRUE(archive->add("a", "b"));
    EXPECT_EQ(read_file(destination), "old archive");
  }  // dropped without commit
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  EXPECT_EQ(read_file(destination), "old archive");

  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->add("a", "b"));
  ASSERT_TRUE(archive->commit());
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  struct stat metadata {};
  // The destination now has the owner-only mode of the temporary file.
  ASSERT_EQ(::stat(destination.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  EXPECT_EQ(directory().entries.size(), 1u);

  // A folder at the place of the temporary file cannot be replaced: nothing is created.
  fs::create_directories(home.path() / "blocked.zip.part" / "inside");
  EXPECT_FALSE(ZipWriter::create(home.path() / "blocked.zip"));
}

TEST_F(ZipWriterTest, AnEmptyArchiveIsValid) {
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->commit());
  // With no entries the archive is just the 22-byte end record: a 4-byte signature, then 18 bytes
  // of zero counts, sizes, offset and comment length.
  EXPECT_EQ(read_file(destination), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  python_accepts(0);
}

TEST_F(ZipWriterTest, AFileThatFailsToReadLeavesNoEntryAndTheArchiveGoesOn) {
  write_file(home.path() / "good.txt", "good");
  fs::create_directories(home.path() / "a-folder");
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->add("first", "1"));
  // Missing: no entry is started. A folder opens but fails on its first read: the
  // started entry is cut off again.
  EXPECT_EQ(archive->add_file("missing", home.path() / "missing.txt", copy()), AddOutcome::ReadFailed);
  EXPECT_EQ(archive->add_file("folder", home.path() / "a-folder", copy()), AddOutcome::ReadFailed);
  EXPECT_EQ(archive->add_file("good", home.path() / "good.txt", copy()), AddOutcome::Done);
  // One byte of "1" and four of "good"; the failed files add nothing.
  EXPECT_EQ(archive->bytes_in(), 5u);
  ASSERT_TRUE(archive->commit());
  const auto view = directory();
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[1].name, "good");
  // Reading this entry by its recorded offset shows that it was written where the cut-off one had
  // begun.
  EXPECT_EQ(*larkspan::testing::read_zip_entry(read_file(destination), view.entries[1]), "good");
  python_accepts(2);
}

TEST_F(ZipWriterTest, CancelStopsBetweenChunks) {
  write_file(home.path() / "big", std::string(4 * kCopyBufferBytes, 'y'));
  // Set before the call, so the copy stops before its first chunk is counted and bytes_in() stays
  // 0.
  std::atomic<bool> cancel{true};
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->add_file("big", home.path() / "big", copy(), &cancel), AddOutcome::Cancelled);
  EXPECT_EQ(archive->bytes_in(), 0u);
  archive->abandon();
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ZipWriterTest, MoreThan65535EntriesGetTheZip64EndRecord) {
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  // The ordinary end record counts entries in 16 bits, up to 65,535; five more force the Zip64
  // record.
  constexpr std::size_t kCount = 65'540;
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(archive->add(std::to_string(i), "x"));
  ASSERT_TRUE(archive->commit());
  const auto view = directory();
  EXPECT_TRUE(view.zip64_end);
  ASSERT_EQ(view.entries.size(), kCount);
  // The last name, "65539", shows that the directory was read to its end and in the order of
  // adding.
  EXPECT_EQ(view.entries.back().name, std::to_string(kCount - 1));
  python_accepts(kCount);
}

// A sparse file of zeros past 4 GiB: the entry's sizes and the next entry's offset
// need the Zip64 fields (about 20 seconds of deflate).
TEST_F(ZipWriterTest, AnEntryPastFourGibibytesUsesZip64Fields) {
  const fs::path huge = home.path() / "huge.bin";
  // A 32-bit size field would keep only the 4096 of this value. The 1 is widened before the shift,
  // since shifting a 32-bit int by 32 is undefined.
  constexpr std::uint64_t kHuge = (std::uint64_t{1} << 32) + 4096;
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way writes no data, so the 4 GiB read back as zeros without
    // being stored.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kHuge)), 0);
    ::close(fd);
  }
  auto archive = ZipWriter::create(destination);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->add_file("huge.bin", huge, copy()), AddOutcome::Done);
  ASSERT_TRUE(archive->add("after", "tail"));
  ASSERT_TRUE(archive->commit());
  const auto view = directory();
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].size, kHuge);
  // The first entry starts at 0, so the second follows its 30-byte header, the 8 bytes of
  // "huge.bin", an extra field of 20 (4 for id and length, two sizes of 8) and the compressed
  // data. The sum leaves no room for a data descriptor after the content.
  EXPECT_EQ(view.entries[1].offset, view.entries[0].compressed + 30 + 8 + 20);  // header, name, Zip64 extra
  EXPECT_EQ(*larkspan::testing::read_zip_entry(read_file(destination), view.entries[1]), "tail");
  // A second reader checks the Zip64 size and finds the entry behind it, so a mistake shared by
  // our writer and reader would still show.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string command =
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "i = z.infolist(); assert i[0].file_size == " +
        std::to_string(kHuge) + "; assert z.read('after') == b'tail'\" '" + destination.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

}  // namespace
}  // namespace larkspan::zip
