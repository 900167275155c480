/*
 * Walks a skill folder depth first and feeds relative names, kinds, lengths and contents to one
 * SHA-256. skill_digest resolves the folder, starts the tree's counters at zero and calls
 * skill_tree_digest, which passes the same counters, budget and hash state down through its
 * recursion. A false result ends the whole walk without a digest, but what the walk took from the
 * budget stays taken for later trees of the run.
 */
#include "doctor/files_tree_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/config/files.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "codex/cli/discovery.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

/// An incremental SHA-256.
class Sha256State {
 public:
  Sha256State() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  // Once a step has failed, ok_ stays false and later updates do nothing; callers learn of it from
  // finish().
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  std::optional<Sha256Digest> finish() {
    Sha256Digest out{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size())
      return std::nullopt;
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

namespace {

constexpr std::uint64_t kMaxTreeEntries = 512;
constexpr int kMaxTreeDepth = 12;
// Names are counted while listing: 512 pass and the 513th refuses the folder, skipped names
// included.
constexpr std::size_t kMaxDigestFolderEntries = 513;
constexpr std::uint64_t kMaxDigestFileBytes = 2'097'152;
constexpr std::uint64_t kMaxTreeBytes = 8'388'608;

/// The entry's path below the root with "/" separators; nothing when it is not below.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& entry) {
  // Compares whole components, so /a/bc is not below /a/b; the root itself gives an empty text.
  auto r = root.begin();
  auto e = entry.begin();
  for (; r != root.end(); ++r, ++e) {
    if (e == entry.end() || *r != *e) return std::nullopt;
  }
  std::string out;
  for (; e != entry.end(); ++e) {
    if (!out.empty()) out += '/';
    out += e->string();
  }
  out = text::lossy_utf8(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool skill_tree_digest(const fs::path& root, const fs::path& entry, int depth, std::uint64_t& entries_visited,
                       std::uint64_t& bytes_read, TreeDigestBudget& budget, Sha256State& state) {
  if (budget.entries == 0 || entries_visited >= kMaxTreeEntries || depth > kMaxTreeDepth) return false;
  ++entries_visited;
  --budget.entries;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return false;
  const auto relative = relative_text(root, entry);
  if (!relative) return false;
  state.update(*relative);
  state.update(std::string_view("\0", 1));
  if (S_ISLNK(st.st_mode)) return false;
  if (S_ISDIR(st.st_mode)) {
    state.update(std::string_view("directory\0", 10));
    std::error_code ec;
    fs::directory_iterator it(entry, ec);
    if (ec) return false;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return false;
      names.push_back(it->path().filename().string());
      if (names.size() >= kMaxDigestFolderEntries) return false;
    }
    // A failed increment() leaves the iterator at the end and stops the loop, so the error shows
    // up here.
    if (ec) return false;
    // The iterator's order is unspecified; without the sort, equal folders could give different
    // digests.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name == ".git" || name == ".DS_Store") continue;
      if (!skill_tree_digest(root, entry / name, depth + 1, entries_visited, bytes_read, budget, state))
        return false;
    }
    return true;
  }
  state.update(std::string_view("file\0", 5));
  // bytes_read stays within kMaxTreeBytes, so the subtraction cannot wrap. With 7,000,000 bytes
  // read, 1,388,608 are left, less than one file's own limit.
  const std::uint64_t allowed = std::min({kMaxTreeBytes - bytes_read, budget.bytes, kMaxDigestFileBytes});
  if (static_cast<std::uint64_t>(st.st_size) > allowed) return false;
  auto read = larkspan::files::read_file(entry, allowed, larkspan::files::Links::RefuseLast);
  if (!read) return false;
  const std::string bytes = std::move(*read);
  bytes_read += bytes.size();
  budget.bytes -= bytes.size();
  // The length goes ahead of the contents, low byte first, so they cannot run into the next name:
  // 300 becomes 2C 01 and six zero bytes.
  std::string length(8, '\0');
  for (int i = 0; i < 8; ++i)
    length[static_cast<std::size_t>(i)] = static_cast<char>((bytes.size() >> (8 * i)) & 0xFF);
  state.update(length);
  state.update(bytes);
  return true;
}

std::optional<Sha256Digest> skill_digest(const fs::path& skill_file, TreeDigestBudget& budget) {
  if (!skill_file.has_parent_path()) return std::nullopt;
  std::error_code ec;
  // Resolving links here lets a linked skill folder through; the refusal of links in the walk
  // would otherwise stop at the root.
  const fs::path folder = fs::canonical(skill_file.parent_path(), ec);
  if (ec) return std::nullopt;
  Sha256State state;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  if (!skill_tree_digest(folder, folder, 0, entries, bytes, budget, state)) return std::nullopt;
  return state.finish();
}

}  // namespace larkspan::doctor::files
