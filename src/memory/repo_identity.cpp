/*
 * Works out which repository a folder belongs to by reading Git's files directly.
 * git_origin_url_read walks up to the Git folder, follows a worktree to its shared folder, takes
 * the origin URL from the config text and passes it to identity_from_url. That function reduces
 * the different spellings of a remote to one host and path and derives the slug from the result.
 * Each step returns an empty optional on failure, which ends the chain.
 */
#include "memory/repo_identity.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"

namespace larkspan::memory {

namespace fs = std::filesystem;

namespace {

/// Git's small files (".git", "commondir", "config"); a file over 1 MiB is not one of them.
constexpr std::uintmax_t kMaxGitFileBytes = 1 << 20;

// A file that cannot be read and one that is not valid UTF-8 give the same empty result, so
// callers treat both as absent.
std::optional<std::string> read_text(const fs::path& path) {
  auto read = files::read_file(path, kMaxGitFileBytes);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

/// The Git folder of `folder` or of its nearest ancestor that has one.
std::optional<fs::path> find_git_dir(const fs::path& folder) {
  // The search starts at the folder itself and stops at the first match, so a nested repository
  // wins over the one around it.
  fs::path dir = folder;
  while (true) {
    const fs::path dot_git = dir / ".git";
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; it simply counts as no
    // directory.
    if (fs::is_directory(dot_git, ec)) return dot_git;
    if (auto text = read_text(dot_git)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = strip_line_end(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A ".git" file points elsewhere through a "gitdir:" line; the 7 is the length of that
        // prefix. A relative target is resolved against the folder holding the file, not the
        // process's working directory. A file without such a line does not end the search, which
        // goes on in the parent.
        if (line.size() >= 7 && line.starts_with("gitdir:")) {
          const fs::path target(std::string(text::trim(line.substr(7))));
          return target.is_absolute() ? target : dir / target;
        }
      }
    }
    // An absolute path ends at the root, which is its own parent. A relative one such as "a/b"
    // ends after "a", so folders above its first component are not searched.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string strip_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::optional<std::string> origin_url_in_config(std::string_view config_text) {
  bool in_origin = false;
  std::string_view rest = config_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Every section header sets the flag anew, so keys of other remotes are ignored. Whitespace is
    // removed before the comparison, which is why the expected text has no space between remote
    // and the quoted name.
    if (line.starts_with("[")) {
      std::string header;
      for (const char c : line) {
        if (!text::trim(std::string_view(&c, 1)).empty()) header += c;
      }
      in_origin = header == "[remote\"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key has to match, ignoring ASCII case, so "pushurl" is not taken for "url".
    if (!text::ascii_iequals(text::trim(line.substr(0, eq)), "url")) continue;
    // The split is at the first equals sign, so further ones stay part of the URL.
    const std::string_view url = text::trim(line.substr(eq + 1));
    if (url.empty()) return std::nullopt;
    return std::string(url);
  }
  return std::nullopt;
}

// Both URL forms are first brought to "host/path" and then share the same clean-up. For example,
// "Host:Team/App.git" gives the repo "host/team/app" and a slug of "host-team-app-" plus 8 hex
// digits.
std::optional<RepoIdentity> identity_from_url(std::string_view url) {
  std::string rest;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view after = url.substr(scheme + 3);
    if (const auto at = after.find('@'); at != std::string_view::npos) after = after.substr(at + 1);
    rest = std::string(after);
  } else {
    const auto colon = url.find(':');
    // Text with neither a scheme nor a colon, such as a plain local path, names no host and gives
    // nothing.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = url.substr(0, colon);
    if (const auto at = host.find('@'); at != std::string_view::npos) host = host.substr(at + 1);
    std::string_view path = url.substr(colon + 1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    rest = std::string(host) + "/" + std::string(path);
  }
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  // A port is dropped, so the same host reached with and without one yields the same identity.
  if (const auto port = host.find(':'); port != std::string::npos) host.resize(port);
  host = text::ascii_lower(host);
  // Outer slashes go before the ".git" suffix, otherwise "app.git/" would keep it.
  std::string path = strip_chars(std::string_view(rest).substr(slash + 1), '/');
  while (path.ends_with(".git")) path.resize(path.size() - 4);
  path = text::ascii_lower(path);
  if (host.empty() || path.empty()) return std::nullopt;

  RepoIdentity identity;
  identity.repo = host + "/" + path;
  // The hash covers the complete identity, so names whose readable part is the same still get
  // different slugs in practice: "a/b-c" and "a/b/c" both flatten to "a-b-c".
  const std::string hash = crypto::sha256_hex(identity.repo).substr(0, 8);
  std::string base;
  for (std::size_t at = 0; at < identity.repo.size(); ++at) {
    const auto c = static_cast<unsigned char>(identity.repo[at]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      base += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      base += static_cast<char>(c - 'A' + 'a');
    } else if ((c & 0xC0) != 0x80 && !base.ends_with('-')) {
      base += '-';  // one dash per character, none after a dash
    }
  }
  base = strip_chars(base, '-');
  // The base holds only ASCII by now, so cutting by bytes cannot split a character. The longest
  // slug is 96 + 1 + 8 = 105 bytes.
  if (base.size() > 96) base.resize(96);
  // Stripped again because the cut may have left a dash at the end, which would double the one
  // before the hash.
  base = strip_chars(base, '-');
  identity.slug = base.empty() ? hash : base + "-" + hash;
  return identity;
}

// Returns the identity built from the URL, not the URL itself.
std::optional<RepoIdentity> git_origin_url_read(const fs::path& folder) {
  const auto git_dir = find_git_dir(folder);
  if (!git_dir) return std::nullopt;
  fs::path common = *git_dir;
  // A linked worktree has its own Git folder with a "commondir" file that leads to the shared one,
  // where the config lives. With "/r/.git/worktrees/w" and the content "../..", the path
  // normalises to "/r/.git/". When the file is absent, the Git folder itself is used.
  if (auto commondir = read_text(*git_dir / "commondir")) {
    const fs::path content(std::string(text::trim(*commondir)));
    common = content.is_absolute() ? content : *git_dir / content;
  }
  common = common.lexically_normal();
  const auto config = read_text(common / "config");
  if (!config) return std::nullopt;
  const auto url = origin_url_in_config(*config);
  if (!url) return std::nullopt;
  return identity_from_url(*url);
}

}  // namespace larkspan::memory
