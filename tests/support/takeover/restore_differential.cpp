#include "support/takeover/restore_differential.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "accounts/connection_provision.hpp"
#include "accounts/connection_sources.hpp"
#include "base/config/paths.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/providers.hpp"
#include "fake_console.hpp"
#include "net/egress/binding.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/local_cli_link.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "providers/takeover/quorvel_entry.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/killed_child.hpp"
#include "support/run_on_runtime.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/takeover/users_files.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/feature.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::testing {

namespace {

namespace json = boost::json;
namespace svc = providers::takeover;

using Rng = std::mt19937_64;

std::vector<in_place::UsersFile> corpus() {
  std::vector<in_place::UsersFile> files(std::begin(in_place::kFiles), std::end(in_place::kFiles));
  files.insert(files.end(), std::begin(in_place::kMoreFiles), std::end(in_place::kMoreFiles));
  return files;
}

std::size_t draw(Rng& rng, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

// ---- Lines ----------------------------------------------------------------------------------------

/// The text's lines, each with its line break.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

/// The index of the first line where the two texts part (the shorter one's count when one is
/// the other's start).
std::size_t first_difference(std::string_view a, std::string_view b) {
  const auto x = lines_of(a);
  const auto y = lines_of(b);
  std::size_t at = 0;
  while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
  return at;
}

std::string_view bare(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

bool is_header(std::string_view line) { return bare(line).starts_with('['); }
bool is_key(std::string_view line) {
  const auto b = bare(line);
  return !b.empty() && b[0] != '#' && b[0] != '[' && b.find('=') != std::string_view::npos;
}

std::string newline_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

/// The text in the file's own line ends.
std::string in_eol(std::string_view file, std::string_view lf_text) {
  if (newline_of(file) == "\n") return std::string(lf_text);
  std::string out;
  for (const char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

/// The one line whose bare text is `anchor`: none when there is no such line or more than one.
std::optional<std::size_t> unique_line(const std::vector<std::string>& lines, std::string_view anchor) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (bare(lines[i]) != anchor) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

/// A table's block: its header and the lines up to its last key (the comments and blank lines
/// after it head the next table).
std::pair<std::size_t, std::size_t> block_of(const std::vector<std::string>& lines, std::size_t header) {
  std::size_t end = header + 1;
  for (std::size_t i = header + 1; i < lines.size() && !is_header(lines[i]); ++i) {
    if (is_key(lines[i]) || (!bare(lines[i]).empty() && bare(lines[i])[0] != '#')) end = i + 1;
  }
  return {header, end};
}

std::string with_final_line_feed(std::string text) {
  if (!text.empty() && !text.ends_with('\n')) text += newline_of(text);
  return text;
}

// ---- Edits -----------------------------------------------------------------------------------------

/// An edit drawn once and made the same way in the taken-over file and in the user's own: none
/// when its anchor is not (once) in the text.
struct TextEdit {
  std::string label;
  std::function<std::optional<std::string>(std::string)> apply;
  /// The same edit for the user's own file as the user made it in the taken-over file they saw
  /// (`seen`), which the program last wrote as `written`: none when it is the edit itself.
  std::function<TextEdit(const std::string& seen, const std::string& written)> as_seen = {};
};

/// Headers of the user's file an edit may take as its anchor.
std::vector<std::string> headers_of(std::string_view text, bool with_current_provider) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    const auto b = std::string(bare(line));
    if (!is_header(line) || b.starts_with("[[")) continue;
    if (!with_current_provider && b.find("model_providers") != std::string::npos) continue;
    out.push_back(b);
  }
  return out;
}

/// A line put above a header drawn from the list, or below it.
std::optional<TextEdit> line_at_header(Rng& rng, const std::vector<std::string>& headers,
                                       std::string_view label, std::string line, bool below) {
  if (headers.empty()) return std::nullopt;
  const auto anchor = headers[draw(rng, headers.size())];
  return TextEdit{
      std::string(label) + anchor, [anchor, line, below](std::string text) -> std::optional<std::string> {
        auto lines = lines_of(text);
        const auto at = unique_line(lines, anchor);
        if (!at) return std::nullopt;
        if (below && !lines[*at].ends_with('\n')) lines[*at] += newline_of(text);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at + (below ? 1 : 0)), in_eol(text, line));
        return joined(lines);
      }};
}

/// The header above the line `at`: none at the file's top.
std::optional<std::size_t> header_above(const std::vector<std::string>& lines, std::size_t at) {
  while (at-- > 0) {
    if (is_header(lines[at])) return at;
  }
  return std::nullopt;
}

bool has_header_from(const std::vector<std::string>& lines, std::size_t from) {
  return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                     [](const std::string& line) { return is_header(line); });
}

/// The table `anchor` moved to the end of the text, the blank line above it with it. When
/// `lines_after_below` names a table above it, the lines after the moved table at the file's end
/// (a comment put there) stay right below that table's block instead of below the table above
/// the moved one.
std::optional<std::string> move_to_the_end(const std::string& text, const std::string& anchor,
                                           const std::optional<std::string>& lines_after_below) {
  auto lines = lines_of(text);
  const auto at = unique_line(lines, anchor);
  if (!at) return std::nullopt;
  auto [from, to] = block_of(lines, *at);
  std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                 lines.begin() + static_cast<std::ptrdiff_t>(to));
  std::optional<std::size_t> below;
  if (lines_after_below && !has_header_from(lines, to)) {
    const auto target = unique_line(lines, *lines_after_below);
    const auto above = header_above(lines, from);
    if (target && above && *target < *at && *above != *target) below = block_of(lines, *target).second;
  }
  std::vector<std::string> after;
  if (below) {
    after.assign(lines.begin() + static_cast<std::ptrdiff_t>(to), lines.end());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(to), lines.end());
    for (auto& line : after) {
      if (!line.ends_with('\n')) line += newline_of(text);
    }
  }
  // The blank line above the table goes with it.
  if (from > 0 && bare(lines[from - 1]).empty()) --from;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
              lines.begin() + static_cast<std::ptrdiff_t>(to));
  if (below) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*below), after.begin(), after.end());
  std::string rest = with_final_line_feed(joined(lines));
  // The lines moved carry their line breaks, the last one too: in the taken-over file the
  // program's lines follow the file's last table, so the same move there ends the file with a
  // line break.
  std::string moved = joined(block);
  if (!moved.ends_with('\n')) moved += newline_of(text);
  return rest + in_eol(text, "\n") + moved;
}

/// A table moved to the end. Where the taken-over file ends with it and lines after it (a
/// comment put at the end), those lines come right below the table above it there once it
/// moves; the user's own file may hold tables the taken-over file leaves out between the two
/// (a managed table a claim wrote), so there the lines stay below the same table the user saw
/// them come under.
TextEdit moved_to_the_end(const std::string& anchor) {
  const auto move = [](std::string table, std::optional<std::string> under) {
    return [table = std::move(table), under = std::move(under)](std::string text) {
      return move_to_the_end(text, table, under);
    };
  };
  TextEdit edit{"moved to the end: " + anchor, move(anchor, std::nullopt)};
  edit.as_seen = [anchor, move, edit](const std::string& seen, const std::string&) {
    const auto lines = lines_of(seen);
    const auto at = unique_line(lines, anchor);
    if (!at) return edit;
    auto [from, to] = block_of(lines, *at);
    // Only lines right below the moved table's last key, which then come right below the last
    // line of the table above it.
    if (to >= lines.size() || bare(lines[to]).empty() || has_header_from(lines, to)) return edit;
    if (from > 0 && bare(lines[from - 1]).empty()) --from;
    const auto above = header_above(lines, from);
    if (!above || block_of(lines, *above).second != from) return edit;
    return TextEdit{edit.label, move(anchor, std::string(bare(lines[*above])))};
  };
  return edit;
}

/// The table `anchor` deleted, the blank line above it with it unless `blank_line_stays`.
std::optional<std::string> delete_table(const std::string& text, const std::string& anchor,
                                        bool blank_line_stays) {
  auto lines = lines_of(text);
  const auto at = unique_line(lines, anchor);
  if (!at) return std::nullopt;
  auto [from, to] = block_of(lines, *at);
  if (!blank_line_stays && from > 0 && bare(lines[from - 1]).empty()) --from;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
              lines.begin() + static_cast<std::ptrdiff_t>(to));
  return joined(lines);
}

/// A table deleted. Where the taken-over file has lines right below its last key (a comment put
/// at the end) and the program last wrote the table right below the keys above it, without a
/// blank line between, the user is left with those lines where the table stood at that write:
/// from what they saw then and see now, the same as a comment put above the table before it
/// went. So the user's own file, which may part the table from the keys above by a blank line the
/// taken-over file leaves out (a claim wrote the managed table there), keeps that blank line above
/// those lines; one the user put above the table since (moving it to the end it ended already)
/// goes with the table in the taken-over file.
TextEdit deleted(const std::string& anchor) {
  const auto remove = [](std::string table, bool blank_line_stays) {
    return [table = std::move(table), blank_line_stays](std::string text) {
      return delete_table(text, table, blank_line_stays);
    };
  };
  TextEdit edit{"deleted: " + anchor, remove(anchor, false)};
  edit.as_seen = [anchor, remove, edit](const std::string& seen, const std::string& written) {
    const auto lines = lines_of(seen);
    const auto at = unique_line(lines, anchor);
    if (!at) return edit;
    const auto to = block_of(lines, *at).second;
    if (to >= lines.size() || bare(lines[to]).empty() || is_header(lines[to])) return edit;
    const auto was = lines_of(written);
    const auto stood = unique_line(was, anchor);
    if (!stood || *stood == 0 || bare(was[*stood - 1]).empty()) return edit;
    return TextEdit{edit.label, remove(anchor, true)};
  };
  return edit;
}

std::optional<TextEdit> draw_edit(Rng& rng, const std::string& users, int serial) {
  const auto headers = headers_of(users, true);
  const auto user_tables = headers_of(users, false);
  switch (draw(rng, 14)) {
    case 0:
    case 1:
      return TextEdit{
          fmt::format("Codex trusts /x/p{}", serial), [serial](std::string text) {
            return std::optional(with_final_line_feed(text) +
                                 in_eol(text, fmt::format("\n[projects.\"/x/p{}\"]\ntrust_level = "
                                                          "\"trusted\"\n",
                                                          serial)));
          }};
    case 2:
      return TextEdit{fmt::format("codex mcp add tool{}", serial), [serial](std::string text) {
                        return std::optional(with_final_line_feed(text) +
                                             in_eol(text, fmt::format("\n[mcp_servers.tool{0}]\ncommand = "
                                                                      "\"tool{0}-server\"\n",
                                                                      serial)));
                      }};
    case 3:
      return line_at_header(rng, headers, "a comment above ", fmt::format("# note {}\n", serial), false);
    case 4:
    case 5: {
      if (headers.empty()) return std::nullopt;
      return moved_to_the_end(headers[draw(rng, headers.size())]);
    }
    case 6: {
      if (user_tables.empty()) return std::nullopt;
      return deleted(user_tables[draw(rng, user_tables.size())]);
    }
    case 7: {
      if (user_tables.empty()) return std::nullopt;
      const auto anchor = user_tables[draw(rng, user_tables.size())];
      const auto renamed = anchor.substr(0, anchor.rfind(']')) + fmt::format("_r{}]", serial);
      return TextEdit{"renamed: " + anchor,
                      [anchor, renamed](std::string text) -> std::optional<std::string> {
                        auto lines = lines_of(text);
                        const auto at = unique_line(lines, anchor);
                        if (!at || anchor.find_first_of("#\"'") != std::string::npos) return std::nullopt;
                        auto& line = lines[*at];
                        line.replace(line.find(anchor), anchor.size(), renamed);
                        return joined(lines);
                      }};
    }
    case 8:
      return line_at_header(rng, headers, "a key added under ", fmt::format("added_{0} = {0}\n", serial),
                            true);
    case 9: {
      // A value the user changes: a line of a table of theirs, the same in both files.
      std::vector<std::string> candidates;
      for (const auto& line : lines_of(users)) {
        const auto b = std::string(bare(line));
        if (is_key(line) && b.find('[') == std::string::npos && !b.starts_with("model") &&
            !b.starts_with("base_url") && !b.starts_with("wire_api") && !b.starts_with("name"))
          candidates.push_back(b);
      }
      if (candidates.empty()) return std::nullopt;
      const auto anchor = candidates[draw(rng, candidates.size())];
      return TextEdit{"changed: " + anchor, [anchor, serial](std::string text) -> std::optional<std::string> {
                        auto lines = lines_of(text);
                        const auto at = unique_line(lines, anchor);
                        if (!at) return std::nullopt;
                        auto& line = lines[*at];
                        const auto eq = line.find('=');
                        const auto end = line.find_last_not_of("\r\n");
                        line.replace(eq, end + 1 - eq, fmt::format("= \"changed {}\"", serial));
                        return joined(lines);
                      }};
    }
    case 10:
      return TextEdit{"line ends switched", [](std::string text) {
                        std::string lf;
                        for (std::size_t i = 0; i < text.size(); ++i) {
                          if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
                          lf += text[i];
                        }
                        if (newline_of(text) == "\r\n") return std::optional(lf);
                        return std::optional(in_eol("\r\n", lf));
                      }};
    case 11:
      return TextEdit{"a byte order mark added", [](std::string text) -> std::optional<std::string> {
                        if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
                        return "\xEF\xBB\xBF" + text;
                      }};
    case 12: {
      // A switch turned over, the way Codex's own `features enable` writes it: the key's last
      // part, wherever the file keeps it (a dotted key of the root, or under its table).
      std::vector<std::string> switches;
      for (const auto& line : lines_of(users)) {
        const auto b = bare(line);
        const auto eq = b.find(" = ");
        if (!is_key(line) || eq == std::string_view::npos) continue;
        const auto value = b.substr(eq + 3);
        if (value != "true" && value != "false") continue;
        const auto key = b.substr(0, eq);
        const auto dot = key.rfind('.');
        switches.push_back(std::string(dot == std::string_view::npos ? key : key.substr(dot + 1)) + " = " +
                           std::string(value));
      }
      if (switches.empty()) return std::nullopt;
      const auto from = switches[draw(rng, switches.size())];
      const auto to = from.ends_with("true") ? from.substr(0, from.size() - 4) + "false"
                                             : from.substr(0, from.size() - 5) + "true";
      return TextEdit{"switched: " + from, [from, to](std::string text) -> std::optional<std::string> {
                        const auto at = text.find(from);
                        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
                          return std::nullopt;
                        text.replace(at, from.size(), to);
                        return text;
                      }};
    }
    default:
      return TextEdit{"a comment at the end", [serial](std::string text) {
                        return std::optional(with_final_line_feed(text) +
                                             in_eol(text, fmt::format("# at the end {}\n", serial)));
                      }};
  }
}

// ---- A run ---------------------------------------------------------------------------------------

bool invoke_ok(TakeoverFixture& f, std::string_view name, json::object args, DifferentialRun& run) {
  auto out = f.invoke(name, std::move(args));
  if (!out.ok) run.failure = fmt::format("{} failed: {}", name, out.error_text());
  return out.ok;
}

bool takeover(TakeoverFixture& f, bool on, DifferentialRun& run) {
  return invoke_ok(f, "set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}}, run);
}

enum class StepKind {
  Edit,
  SearchSwitch,
  Save,
  Privacy,
  Switch,
  FailoverSwitch,
  JudgeEntry,
  Claim,
  PolicyLaid,
  PolicyEnded,
  PolicyTypedOver,
  MissionEntries,
  LocalCliEntry,
  ProviderUpdate,
};
struct Step {
  StepKind kind = StepKind::Edit;
  TextEdit edit;
  bool enabled = false;  // the search switch's new state
  std::string detail;    // the workspace policy a sync round lays (its answer's body), or the
                         // model an update of the stored provider saves
};

// ---- The program's other writes -------------------------------------------------------------------

/// A switch's provider, kept as its step's label.
Step switch_to(StepKind kind, std::string provider) {
  return {kind, TextEdit{std::move(provider), {}}, false, {}};
}
const std::string& provider_of(const Step& step) { return step.edit.label; }

/// The second stored provider a switch goes to and back from.
constexpr std::string_view kOtherProvider = "other";

void add_other_provider(TakeoverFixture& f) {
  auto added = providers::catalog::add_provider(
      f.service(), custom_responses_provider(kOtherProvider, "Other", "sk-two", "model-B",
                                             "https://other.example.com/v1"));
  if (!added) throw std::runtime_error("adding the other provider failed: " + added.error().display());
}

std::string current_provider(TakeoverFixture& f) {
  auto id = database::dao::providers::get_current_provider_id(*f.db(), "codex");
  return id && *id ? **id : std::string();
}

/// Draws one of the program's other writes; the steps record it for the run without a takeover.
Step draw_program_write(Rng& rng, TakeoverFixture& f, const std::string& first_provider, bool& privacy,
                        bool& judge) {
  const auto away = [&] {
    return current_provider(f) == first_provider ? std::string(kOtherProvider) : first_provider;
  };
  switch (draw(rng, 4)) {
    case 0:
      privacy = !privacy;
      return {StepKind::Privacy, {}, privacy, {}};
    case 1:
      return switch_to(StepKind::Switch, away());
    case 2:
      return switch_to(StepKind::FailoverSwitch, away());
    default:
      judge = !judge;
      return {StepKind::JudgeEntry, {}, judge, {}};
  }
}

// ---- The program's further writes -----------------------------------------------------------------

/// What the further writes need beside the fixture, set up alike for the run with a takeover and
/// the run without: the loopback console a claim goes to, the workspace's data folder and the
/// switches the takeover asks for mission control's and the local agents' entries.
class FurtherWrites {
 public:
  FurtherWrites(TakeoverFixture& f, const DifferentialOptions& options) : f_(f), options_(options) {
    if (options.with_claims) {
      // The console's port differs between the two runs: the connection's gateway is its own.
      console_ = std::make_unique<FakeConsole>();
      (void)settings::set_lk_dev_origin_override(
          settings::OriginOverride{console_->origin(), console_->origin()});
      accounts::install_connection_sources(f.db());
    }
    if (options.with_policy) {
      workspace::install_probes();
      data_dir_ = config::get_app_config_dir();
      std::filesystem::create_directories(data_dir_);
      // A managed workspace: a login receipt (a claim writes its own).
      if (!options.with_claims) write_file(codex_login_cache::get_receipt_path(), "{}");
    }
    if (options.with_entries) {
      f.service().set_mission_switch([mission = mission_] { return mission->load(); });
      providers::takeover::LocalCliLink link;
      link.any_enabled = [local = local_cli_] { return local->load(); };
      link.mark_connected = [] {};
      link.mark_disconnected = [] {};
      providers::takeover::set_local_cli_link(std::move(link));
    }
  }
  ~FurtherWrites() {
    if (options_.with_claims) {
      service_identity::auth_sync::set_provider_key_source({});
      net::egress::set_managed_connection_source({});
      service_identity::device_key::testing::reset();
    }
    if (options_.with_policy) {
      codex_config_write::set_workspace_overlay_probe({});
      workspace_state::set_sync_hooks({});
    }
    if (options_.with_entries) providers::takeover::set_local_cli_link({});
  }
  FurtherWrites(const FurtherWrites&) = delete;
  FurtherWrites& operator=(const FurtherWrites&) = delete;

  /// A claim of a fresh code: routed through the proxy while taken over; without a takeover the
  /// connection is claimed unrouted, since a routed claim takes Codex over.
  bool claim(bool taken_over, DifferentialRun& run) {
    {
      std::lock_guard lock(console_->mutex);
      if (claims_++ > 0) {
        ++console_->code.claim_id_bytes[0];
        console_->answer_parts.credential_id = fmt::format("cred-{}", claims_);
        ++console_->answer_parts.vault_revision;
        ++console_->answer_parts.issuance_sequence;
      }
      console_->answer_parts.routing_enabled = taken_over;
    }
    auto claimed = run_on_runtime(
        accounts::provision_claim(f_.service_ptr(), console_->origin(), console_->code.text()));
    if (!claimed) run.failure = "the claim failed: " + claimed.error().display();
    return claimed.has_value();
  }

  bool apply_policy(std::string_view body, DifferentialRun& run) {
    auto config = workspace::protocol::parse_config_response(body);
    if (!config) {
      run.failure = "the policy does not parse: " + config.error().display();
      return false;
    }
    auto applied = workspace::apply::apply_policy_overlay(data_dir_, f_.codex_home(), *config, f_.db().get());
    if (!applied) run.failure = "the policy's apply failed: " + applied.error().display();
    return applied.has_value();
  }

  void set_mission(bool on) { mission_->store(on); }
  void set_local_cli(bool on) { local_cli_->store(on); }

 private:
  TakeoverFixture& f_;
  DifferentialOptions options_;
  std::unique_ptr<FakeConsole> console_;
  std::filesystem::path data_dir_;
  int claims_ = 0;
  std::shared_ptr<std::atomic<bool>> mission_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> local_cli_ = std::make_shared<std::atomic<bool>>(false);
};

/// The policies a sync round may lay: keys of the root, one of them the model's verbosity the
/// user may type over.
constexpr std::string_view kPolicies[] = {
    R"({"policy":{"model_verbosity":"low"}})",
    R"({"policy":{"approval_policy":"never","model_verbosity":"low"}})",
    R"({"policy":{"sandbox_mode":"read-only","hide_agent_reasoning":true}})",
    R"({"policy":{"model_reasoning_effort":"high","file_opener":"none"}})",
};

/// The user types over a line the policy laid: none when no such line is in the file (once).
TextEdit typed_over_policy_line() {
  return TextEdit{
      "the user types over the policy's line", [](std::string text) -> std::optional<std::string> {
        for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{
                                           "model_verbosity = \"low\"", "model_verbosity = \"high\""},
                                       {"approval_policy = \"never\"", "approval_policy = \"on-request\""},
                                       {"file_opener = \"none\"", "file_opener = \"vscode\""}}) {
          const auto at = text.find(from);
          if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) continue;
          text.replace(at, from.size(), to);
          return text;
        }
        return std::nullopt;
      }};
}

/// State of the further writes a draw needs to pick the next one's direction.
struct FurtherState {
  bool policy = false;
  bool mission = false;
  bool local_cli = false;
};

/// Draws one of the further writes the options allow; none when the options allow none.
std::optional<Step> draw_further_write(Rng& rng, const DifferentialOptions& options, FurtherState& state) {
  std::vector<StepKind> kinds;
  if (options.with_claims) kinds.push_back(StepKind::Claim);
  if (options.with_policy) {
    kinds.push_back(state.policy ? StepKind::PolicyEnded : StepKind::PolicyLaid);
    if (state.policy) kinds.push_back(StepKind::PolicyTypedOver);
  }
  if (options.with_entries) {
    kinds.push_back(StepKind::MissionEntries);
    kinds.push_back(StepKind::LocalCliEntry);
  }
  if (kinds.empty()) return std::nullopt;
  Step step{kinds[draw(rng, kinds.size())], {}, false, {}};
  switch (step.kind) {
    case StepKind::PolicyLaid:
      state.policy = true;
      step.detail = std::string(kPolicies[draw(rng, std::size(kPolicies))]);
      break;
    case StepKind::PolicyEnded:
      state.policy = false;
      step.detail = "{}";
      break;
    case StepKind::PolicyTypedOver:
      step.edit = typed_over_policy_line();
      break;
    case StepKind::MissionEntries:
      state.mission = !state.mission;
      step.enabled = state.mission;
      break;
    case StepKind::LocalCliEntry:
      state.local_cli = !state.local_cli;
      step.enabled = state.local_cli;
      break;
    default:
      break;
  }
  return step;
}

std::string label_of(const Step& step) {
  switch (step.kind) {
    case StepKind::Privacy:
      return fmt::format("privacy mode {}", step.enabled ? "on" : "off");
    case StepKind::Switch:
      return "the user switches to " + provider_of(step);
    case StepKind::FailoverSwitch:
      return "the failover switches to " + provider_of(step);
    case StepKind::JudgeEntry:
      return fmt::format("the judge's entry {}", step.enabled ? "appears" : "goes");
    case StepKind::Claim:
      return "the managed connection claimed";
    case StepKind::PolicyLaid:
      return "a workspace policy laid: " + step.detail;
    case StepKind::PolicyEnded:
      return "the workspace policy ends";
    case StepKind::PolicyTypedOver:
      return step.edit.label;
    case StepKind::MissionEntries:
      return fmt::format("mission control's entries {}", step.enabled ? "appear" : "go");
    case StepKind::LocalCliEntry:
      return fmt::format("the local agents {} (their entry at the next provider write)",
                         step.enabled ? "enabled" : "disabled");
    case StepKind::ProviderUpdate:
      return fmt::format("the stored {} saved with the model {}", provider_of(step), step.detail);
    default:
      return {};
  }
}

/// Saves the stored provider `id` with another model in its configuration, as a save of the
/// connection does (the stored record updated, Codex's files written when it is current).
AppResult<bool> update_stored_model(TakeoverFixture& f, const std::string& id, std::string_view model) {
  auto stored = database::dao::providers::get_provider_by_id(*f.db(), id, "codex");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(AppError::msg("no stored provider " + id));
  auto provider = **stored;
  auto& settings = provider.settings_config.as_object();
  std::string config(settings.at("config").as_string());
  const auto at = config.find("\nmodel = \"");
  if (at == std::string::npos) return std::unexpected(AppError::msg("no model in " + id));
  const auto end = config.find('\n', at + 1);
  config.replace(at + 1, end - at - 1, fmt::format("model = \"{}\"", model));
  settings["config"] = json::string(config);
  return providers::catalog::update_provider(f.service(), id, std::move(provider));
}

/// Makes the write as the program does while taken over (`taken_over`) or without a takeover.
bool make_program_write(TakeoverFixture& f, FurtherWrites& further, const Step& step, bool taken_over,
                        DifferentialRun& run) {
  switch (step.kind) {
    case StepKind::Privacy:
      return invoke_ok(f, "privacy_mode_save", json::object{{"enabled", step.enabled}}, run);
    case StepKind::FailoverSwitch:
      if (taken_over) {
        auto switched = svc::switch_provider_for_failover(f.service(), "codex", provider_of(step));
        if (!switched) run.failure = "the failover switch failed: " + switched.error().display();
        return switched.has_value();
      }
      [[fallthrough]];  // without a takeover there is no failover: the user's switch stands in
    case StepKind::Switch: {
      auto switched = providers::catalog::switch_provider(f.service(), provider_of(step));
      if (!switched) run.failure = "the switch failed: " + switched.error().display();
      return switched.has_value();
    }
    case StepKind::JudgeEntry: {
      if (!taken_over) return true;  // the judge's entry lives only in the taken-over file
      const bool wanted = step.enabled;
      auto updated = svc::update_live_quorvel_entry(f.service(), [wanted] { return wanted; });
      if (!updated) run.failure = "the judge's entry update failed: " + updated.error().display();
      return updated.has_value();
    }
    case StepKind::Claim:
      return further.claim(taken_over, run);
    case StepKind::PolicyLaid:
    case StepKind::PolicyEnded:
      return further.apply_policy(step.detail, run);
    case StepKind::PolicyTypedOver: {
      auto typed = step.edit.apply(f.config());
      if (!typed) {
        run.failure = "the policy's line is not there without a takeover";
        return false;
      }
      f.write_config(*typed);
      return true;
    }
    case StepKind::MissionEntries: {
      further.set_mission(step.enabled);
      if (!taken_over) return true;  // mission control's entries live only in the taken-over file
      auto updated = svc::update_live_mission_entries(f.service(), step.enabled);
      if (!updated) run.failure = "mission control's entries failed: " + updated.error().display();
      return updated.has_value();
    }
    case StepKind::LocalCliEntry:
      further.set_local_cli(step.enabled);
      return true;
    case StepKind::ProviderUpdate: {
      auto updated = update_stored_model(f, provider_of(step), step.detail);
      if (!updated) run.failure = "the update of the stored provider failed: " + updated.error().display();
      return updated.has_value();
    }
    default:
      return true;
  }
}

std::string with_projects(std::string text, int count) {
  if (count <= 0) return text;
  std::string projects;
  for (int i = 0; i < count; ++i)
    projects += fmt::format("\n[projects.\"/home/u/big/p{}\"]\ntrust_level = \"trusted\"\n", i);
  return with_final_line_feed(std::move(text)) + in_eol(text, projects);
}

/// The steps of a guarded write of the file a kill -9 may cut.
constexpr std::string_view kWriteSteps[] = {"original", "noted", "pending", "change-0", "done"};

/// Whether the run has a second stored provider to switch to.
bool with_other_provider(const DifferentialOptions& options) {
  return options.with_program_writes || options.with_kill;
}

/// Where a kill -9 met a write.
enum class Cut { InsideTheWrite, AfterTheWrite, NotKilled };

/// Makes `work` in a child killed by SIGKILL once the guarded writer reaches `step`, or right
/// after the work when its write never reaches it (a write with nothing to change). NotKilled
/// when the child could not be made or its work hung until its alarm (the forked child has none
/// of the parent's threads).
template <class Work>
Cut kill_at_write_step(std::string_view step, Work work) {
  int ended[2];
  if (::pipe(ended) != 0) return Cut::NotKilled;
  const bool killed = run_killed_child([&] {
                        ::alarm(300);
                        ::close(ended[0]);
                        codex_config_write::detail::set_write_step_hook([step](std::string_view at) {
                          if (at == step) ::raise(SIGKILL);
                        });
                        work();
                        const char done = 1;
                        (void)!::write(ended[1], &done, 1);
                      }) > 0;
  ::close(ended[1]);
  char done = 0;
  const bool after = ::read(ended[0], &done, 1) == 1;
  ::close(ended[0]);
  if (!killed) return Cut::NotKilled;
  return after ? Cut::AfterTheWrite : Cut::InsideTheWrite;
}

/// Whether the step is a write of the program's own entries, made only in the taken-over file.
bool writes_only_taken_over(const Step& step) {
  return step.kind == StepKind::SearchSwitch || step.kind == StepKind::JudgeEntry ||
         step.kind == StepKind::MissionEntries;
}

/// The program's write of config.toml with nothing of its own to change: the app-managed
/// settings laid again, the workspace's overlay among them.
bool lay_the_overlay(DifferentialRun& run) {
  auto laid = codex_config_write::save_runtime_fields();
  if (!laid) run.failure = "the overlay's write failed: " + laid.error().display();
  return laid.has_value();
}

/// The same edits and writes without a takeover: the user's file they leave, or none (the
/// failure is in `run`).
std::optional<std::string> without_a_takeover(const std::string& original, const std::vector<Step>& steps,
                                              const DifferentialOptions& options, DifferentialRun& run) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  if (with_other_provider(options)) add_other_provider(f);
  FurtherWrites further(f, options);
  f.write_config(original);
  // Every program write of config.toml lays the workspace's overlay while it is in force: where
  // the takeover's run writes the file and this one does not (the program's own entries, the end
  // of the takeover), this run gets that write too.
  bool policy_in_force = false;
  for (const auto& step : steps) {
    if (step.kind == StepKind::PolicyLaid) policy_in_force = true;
    if (step.kind == StepKind::PolicyEnded) policy_in_force = false;
    if (step.kind == StepKind::Save) f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    if (step.kind != StepKind::Edit && !make_program_write(f, further, step, false, run)) return std::nullopt;
    if (policy_in_force && writes_only_taken_over(step) && !lay_the_overlay(run)) return std::nullopt;
    if (step.kind != StepKind::Edit) continue;
    auto edited = step.edit.apply(f.config());
    if (!edited) {
      run.failure = "the edit does not apply without a takeover: " + step.edit.label;
      return std::nullopt;
    }
    f.write_config(*edited);
  }
  if (policy_in_force && !lay_the_overlay(run)) return std::nullopt;
  return f.config();
}

}  // namespace

DifferentialRun run_restore_differential(std::uint64_t seed, const DifferentialOptions& options) {
  Rng rng(seed);
  const auto files = corpus();
  const auto& file = files[draw(rng, files.size())];
  DifferentialRun run;
  run.seed = seed;
  run.file = file.name;
  const std::string original = with_projects(std::string(file.text), options.extra_projects);
  const bool further_writes = options.with_claims || options.with_policy || options.with_entries;
  std::vector<Step> steps;
  std::string shadow = original;  // the user's file with the edits alone
  // A write of the stored provider a kill -9 cut: the start finishes it or undoes it, so either
  // file is right.
  std::optional<Step> cut_write;
  {
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    if (with_other_provider(options)) add_other_provider(f);
    FurtherWrites further(f, options);
    const std::string first_provider = current_provider(f);
    bool privacy = false;
    bool judge = false;
    FurtherState further_state;
    f.write_config(original);
    if (!takeover(f, true, run)) return run;
    run.taken_over = f.config();
    // The taken-over file as the program last wrote it: the edits since are the user's.
    std::string written = run.taken_over;
    const auto note_a_write = [&](const std::string& before) {
      if (f.config() != before) written = f.config();
    };
    const std::size_t count = 1 + draw(rng, 6);
    bool search = true;
    for (std::size_t s = 0, tries = 0; s < count && tries < 40; ++tries) {
      const auto pick = draw(rng, 10);
      const std::string before = f.config();
      if (pick == 0) {
        search = !search;
        run.steps.push_back(fmt::format("the search switch {}", search ? "on" : "off"));
        if (!invoke_ok(f, "search_mcp_save_settings",
                       json::object{{"settings", json::object{{"enabled", search}}}}, run))
          return run;
        note_a_write(before);
        steps.push_back({StepKind::SearchSwitch, {}, search, {}});
        ++s;
        continue;
      }
      if (pick == 1 && options.with_saves) {
        run.steps.push_back("the connection saved");
        f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
        note_a_write(before);
        steps.push_back({StepKind::Save, {}, false, {}});
        ++s;
        continue;
      }
      if (pick == 2 && options.with_program_writes) {
        auto write = draw_program_write(rng, f, first_provider, privacy, judge);
        run.steps.push_back(label_of(write));
        if (!make_program_write(f, further, write, true, run)) return run;
        note_a_write(before);
        steps.push_back(std::move(write));
        ++s;
        continue;
      }
      if ((pick == 3 || pick == 4) && further_writes) {
        auto saved_state = further_state;
        auto write = draw_further_write(rng, options, further_state);
        if (!write) continue;
        if (write->kind == StepKind::PolicyTypedOver && !write->edit.apply(f.config())) {
          further_state = saved_state;
          continue;
        }
        run.steps.push_back(label_of(*write));
        if (!make_program_write(f, further, *write, true, run)) return run;
        // The user typing over the policy's line is an edit of theirs.
        if (write->kind != StepKind::PolicyTypedOver) note_a_write(before);
        steps.push_back(std::move(*write));
        ++s;
        continue;
      }
      auto edit = draw_edit(rng, shadow, static_cast<int>(tries));
      if (!edit) continue;
      const std::string& seen = before;
      auto taken = edit->apply(seen);
      if (edit->as_seen) *edit = edit->as_seen(seen, written);
      auto users = edit->apply(shadow);
      if (!taken || !users) continue;
      f.write_config(*taken);
      if (*taken == seen) {
        // The edit leaves the taken-over file as it stands (a table moved to the end that ends
        // it already): the user changed nothing, and the run without a takeover changes nothing
        // either, even where its file holds tables the taken-over file does not show (a table a
        // switch or a claim put in the user's file, below the one moved).
        run.steps.push_back(edit->label + " (the taken-over file stays as it was)");
        edit->apply = [](std::string text) { return std::optional(std::move(text)); };
      } else {
        shadow = std::move(*users);
        run.steps.push_back(edit->label);
      }
      steps.push_back({StepKind::Edit, std::move(*edit), false, {}});
      ++s;
    }
    run.before_the_end = f.config();
    const auto next_start_and_quit = [&] {
      (void)svc::stop_proxy_server(f.service());
      settings::testing::reset_settings_store();  // the next process reads settings.json afresh
      svc::ProxyService next(f.db());
      svc::recover_after_abnormal_exit(next);
      svc::cleanup_before_exit(next);
    };
    if (options.with_kill) {
      const std::string_view at = kWriteSteps[draw(rng, std::size(kWriteSteps))];
      const auto cut = draw(rng, 3);
      Cut killed = Cut::NotKilled;
      if (cut == 0) {
        run.steps.push_back(fmt::format("the takeover off killed at its write's step \"{}\"", at));
        killed = kill_at_write_step(
            at, [&] { (void)svc::set_takeover_for_app(f.service(), "codex", false, true); });
      } else {
        // A write of the stored provider: a switch to the other one, or a save of the current
        // one with another model.
        const std::string current = current_provider(f);
        const std::string away = current == first_provider ? std::string(kOtherProvider) : first_provider;
        cut_write = cut == 1 ? switch_to(StepKind::Switch, away)
                             : Step{StepKind::ProviderUpdate, TextEdit{current, {}}, false, "model-S"};
        run.steps.push_back(fmt::format("{} killed at its write's step \"{}\"", label_of(*cut_write), at));
        killed = kill_at_write_step(at, [&] {
          DifferentialRun in_the_child;
          (void)make_program_write(f, further, *cut_write, true, in_the_child);
        });
      }
      if (killed == Cut::NotKilled) {
        run.failure = "the child was not killed: its work hung until its alarm";
        return run;
      }
      if (killed == Cut::AfterTheWrite)
        run.steps.push_back("(the write never reached that step: killed after it)");
      run.steps.push_back("the next start and its quit");
      next_start_and_quit();
    } else {
      switch (draw(rng, 3)) {
        case 0:
          run.steps.push_back("the takeover off");
          if (!takeover(f, false, run)) return run;
          break;
        case 1:
          run.steps.push_back("the quit");
          svc::cleanup_before_exit(f.service());
          break;
        default:
          run.steps.push_back("a crash, the next start and its quit");
          next_start_and_quit();
          break;
      }
    }
    run.got = f.config();
  }
  if (!options.with_saves && !options.with_program_writes && !further_writes && !options.with_kill) {
    run.expected = shadow;
    return run;
  }
  auto expected = without_a_takeover(original, steps, options, run);
  if (!expected) return run;
  run.expected = std::move(*expected);
  if (cut_write && run.got != run.expected) {
    steps.push_back(*cut_write);
    DifferentialRun finished;
    auto switched = without_a_takeover(original, steps, options, finished);
    if (!switched) {
      run.failure = finished.failure;
      return run;
    }
    // The report's first difference is against the file nearer to the one the start left.
    if (*switched == run.got ||
        first_difference(*switched, run.got) > first_difference(run.expected, run.got))
      std::swap(run.expected, *switched);
    if (run.expected != run.got) run.expected_finished = std::move(*switched);
  }
  return run;
}

std::string DifferentialRun::report() const {
  std::string out = fmt::format("seed {} on {}:\n", seed, file);
  for (const auto& step : steps) out += "  - " + step + "\n";
  if (!failure.empty()) return out + failure + "\n";
  const auto a = lines_of(expected);
  const auto b = lines_of(got);
  const std::size_t at = first_difference(expected, got);
  const auto show = [](const std::vector<std::string>& lines, std::size_t i) {
    if (i >= lines.size()) return std::string("(the end)");
    std::string line;
    for (const char c : lines[i])
      line += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
  };
  out += fmt::format("first difference at line {}:\n  without a takeover: {}\n  after the takeover: {}\n",
                     at + 1, show(a, at), show(b, at));
  out += "---- taken over\n" + taken_over + "\n---- edited while taken over\n" + before_the_end;
  out += "\n---- without a takeover\n" + expected;
  if (!expected_finished.empty())
    out += "\n---- without a takeover, the other end of the write the kill cut\n" + expected_finished;
  out += "\n---- after the takeover\n" + got + "\n";
  return out;
}

}  // namespace larkspan::testing
