// A temporary home folder for one test: sets LARKSPAN_TEST_HOME while alive
// and removes the folder afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// `<home>/.lk-dev`
  std::filesystem::path data_dir() const { return path_ / ".lk-dev"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

/// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& path);
/// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace larkspan::testing
