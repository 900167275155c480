#include "base/config/path_compare.hpp"

#include <vector>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string>;

// The components as written: root kept, empty and "." components dropped.
Components plain_components(const fs::path& path) {
  Components out;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

std::vector<Components> home_forms(const fs::path& path) {
  std::vector<Components> forms{plain_components(path)};
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec) forms.push_back(plain_components(resolved));
  return forms;
}

}  // namespace

std::string normalize_for_compare(const fs::path& path) {
  // "\" counts as a separator from the start, so ".." written with either separator
  // is resolved the same way.
  std::string slashed = path.native();
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Components: the root is kept, "." dropped, ".." removes the last kept name
  // (or stays when there is no name to remove).
  bool rooted = false;
  Components kept;
  for (const auto& part : fs::path(slashed)) {
    const std::string& name = part.native();
    if (name == "/" && kept.empty() && !rooted) {
      rooted = true;
    } else if (name.empty() || name == ".") {
      continue;
    } else if (name == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(name);
      }
    } else {
      kept.push_back(name);
    }
  }
  std::string text = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += '/';
    text += kept[i];
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text::ascii_lower(text);
}

bool path_is_same_or_inside(const fs::path& base, const fs::path& path) {
  const std::string base_form = normalize_for_compare(base);
  const std::string path_form = normalize_for_compare(path);
  if (base_form == path_form) return true;
  // An empty base names no folder; without this guard every absolute path would be "inside" it.
  if (base_form.empty()) return false;
  std::string prefix = base_form;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path_form.starts_with(prefix);
}

bool path_is_home_dir(const fs::path& path) {
  const auto home = home_forms(get_home_dir());
  const auto candidate = home_forms(path);
  for (const auto& a : candidate) {
    for (const auto& b : home) {
      if (a == b) return true;
    }
  }
  return false;
}

}  // namespace larkspan::config
