// A stand-in "powershell.exe" first on PATH for the life of the object: a small shell
// script that records its arguments, script, proxy variables and number of runs, prints
// the chosen output and exits with the chosen code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

class FakePowershell {
 public:
  explicit FakePowershell(const std::filesystem::path& dir) : dir_(dir / "fake-powershell") {
    const auto bin = dir_ / "bin";
    const auto d = dir_.string();
    write_file(bin / "powershell.exe",
               "#!/bin/sh\n"
               "n=$(cat '" +
                   d +
                   "/count' 2>/dev/null || echo 0)\n"
                   "echo $((n + 1)) > '" +
                   d +
                   "/count'\n"
                   "printf '%s\\n' \"$1\" \"$2\" \"$3\" > '" +
                   d +
                   "/args'\n"
                   "printf '%s' \"$4\" > '" +
                   d +
                   "/script'\n"
                   "printf '%s' \"${LARKSPAN_DESKTOP_PROXY_ARGS-<unset>}\" > '" +
                   d +
                   "/proxy-args'\n"
                   "printf '%s' \"${HTTPS_PROXY-<unset>}\" > '" +
                   d +
                   "/https-proxy'\n"
                   "cat '" +
                   d +
                   "/output' 2>/dev/null\n"
                   "exit $(cat '" +
                   d + "/exit-code' 2>/dev/null || echo 0)\n");
    std::filesystem::permissions(bin / "powershell.exe", std::filesystem::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
  }

  void set_exit_code(int code) const { write_file(dir_ / "exit-code", std::to_string(code)); }
  void set_output(std::string_view text) const { write_file(dir_ / "output", text); }

  int runs() const {
    const auto text = read_file(dir_ / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  /// The first three arguments, one a line.
  std::string args() const { return read_file(dir_ / "args"); }
  std::string script() const { return read_file(dir_ / "script"); }
  std::string proxy_args() const { return read_file(dir_ / "proxy-args"); }
  std::string https_proxy() const { return read_file(dir_ / "https-proxy"); }

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

/// PATH without any "powershell.exe" for the life of the object.
class NoPowershell {
 public:
  NoPowershell() : path_("PATH", std::string("/usr/bin:/bin")) {}

 private:
  ScopedEnv path_;
};

}  // namespace larkspan::testing
