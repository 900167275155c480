/*
 * Gives a test a fresh folder as its home by pointing LARKSPAN_TEST_HOME at it, then restores the
 * variable and deletes the folder on destruction. The variable is process-wide, so overlapping
 * instances must end in reverse order of creation.
 */
#include "support/temp_home.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/config/data_dir_check.hpp"

namespace larkspan::testing {

TempHome::TempHome() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("lk-home-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False for a folder that already exists, so a taken name leads to a new draw.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      break;
    }
  }
  // Copied into a string, since setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv("LARKSPAN_TEST_HOME")) previous_ = old;
  ::setenv("LARKSPAN_TEST_HOME", path_.c_str(), 1);
  config::note_home_variables_changed();
}

TempHome::~TempHome() {
  if (previous_) {
    ::setenv("LARKSPAN_TEST_HOME", previous_->c_str(), 1);
  } else {
    ::unsetenv("LARKSPAN_TEST_HOME");
  }
  config::note_home_variables_changed();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace larkspan::testing
