// An opener that records what it was asked to open: a small script named in
// LARKSPAN_OPENER that appends its argument to a file, for the life of the object.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

class RecordingOpener {
 public:
  explicit RecordingOpener(const std::filesystem::path& dir, int exit_code = 0)
      : script_(dir / "opener.sh"), log_(dir / "opened.txt") {
    write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\nexit " +
                            std::to_string(exit_code) + "\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    env_.emplace("LARKSPAN_OPENER", script_.string());
  }
  /// Every target opened so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::string text = read_file(log_);
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  std::filesystem::path script_, log_;
  std::optional<ScopedEnv> env_;
};

}  // namespace larkspan::testing
