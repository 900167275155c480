// The support bundle: the archive's entries, their form, the log tails and the
// destination rules, read back with a small ZIP reader.
#include "doctor/export_bundle.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>

#include "base/config/crash_log_paths.hpp"
#include "base/config/paths.hpp"
#include "base/support/version.hpp"
#include "commands/command_table.hpp"
#include "doctor/doctor_fixture.hpp"
#include "doctor/feature.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::doctor {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t date = 0;
  std::uint32_t mode = 0;
  std::string content;
};

std::uint32_t rd(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string inflate_raw(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  z_stream s{};
  inflateInit2(&s, -MAX_WBITS);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return out;
}

std::vector<ZipEntry> read_zip(const std::string& b) {
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  std::vector<ZipEntry> entries;
  std::size_t at = rd(b, end + 16, 4);
  for (std::uint32_t i = 0; i < rd(b, end + 10, 2); ++i) {
    ZipEntry e;
    e.method = static_cast<std::uint16_t>(rd(b, at + 10, 2));
    e.date = static_cast<std::uint16_t>(rd(b, at + 14, 2));
    const auto compressed = rd(b, at + 20, 4);
    const auto size = rd(b, at + 24, 4);
    const auto name_len = rd(b, at + 28, 2);
    e.mode = rd(b, at + 38, 4) >> 16;
    const auto offset = rd(b, at + 42, 4);
    e.name = b.substr(at + 46, name_len);
    const auto data_at = offset + 30 + rd(b, offset + 26, 2) + rd(b, offset + 28, 2);
    e.content = inflate_raw(std::string_view(b).substr(data_at, compressed), size);
    entries.push_back(std::move(e));
    at += 46 + name_len + rd(b, at + 30, 2) + rd(b, at + 32, 2);
  }
  return entries;
}

class ExportBundle : public testing::DoctorHome {};

TEST_F(ExportBundle, EntriesInOrderDeflatedOwnerOnlyWithRedactedLogs) {
  write(crash_log::get_log_dir() / "lk-dev.log", "start\npassword=hunter22x\npasswd=abcde\n");
  const fs::path destination = home.path() / "out" / "Bundle.ZIP";
  fs::create_directories(destination.parent_path());
  write(destination, "old");
  write(fs::path(destination.string() + ".part"), "stale");
  ASSERT_TRUE(write_export_bundle(destination, "{not json", "[]", std::string("diag")));
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  const auto entries = read_zip(larkspan::testing::read_file(destination));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.mode, 0100600u);
    EXPECT_EQ(e.date, 0x21);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"doctor-report.json", "proxy-notices.json", "app.log",
                                             "call-output-diagnostics.txt", "environment.txt"}));
  EXPECT_EQ(entries[0].content, "{not json");
  EXPECT_EQ(entries[2].content, "start\n<redacted>\npasswd=abcde\n");
  const std::string env = entries[4].content;
  EXPECT_TRUE(env.starts_with("app: Larkspan " + std::string(version::current()) + "\nos: linux ")) << env;
  EXPECT_NE(env.find("\ngenerated_at: "), std::string::npos);
  EXPECT_TRUE(env.ends_with("+00:00\n"));
}

TEST_F(ExportBundle, LogTailLimit) {
  const fs::path log = home.path() / "t.log";
  write(log, std::string(100, 'a'));
  EXPECT_EQ(read_log_tail(log, 100), std::string(100, 'a'));
  write(log, "b" + std::string(100, 'a'));
  EXPECT_EQ(read_log_tail(log, 100),
            "[\xE2\x80\xA6 earlier lines omitted \xE2\x80\xA6]\n" + std::string(100, 'a'));
  EXPECT_FALSE(read_log_tail(home.path() / "missing.log", 100));
}

TEST_F(ExportBundle, CommandChecksTheDestination) {
  commands::CommandTable table;
  commands::FeatureContext context{.table = &table};
  ASSERT_TRUE(feature().register_commands(table, context));
  const auto call = [&](const std::string& destination) {
    boost::json::object args{{"destination", destination}, {"reportJson", "{}"}};
    return commands::invoke_and_wait(table, "codex_doctor_export_bundle", boost::json::value(args));
  };
  const fs::path good = home.path() / "Bundle.ZIP";
  auto ok = call("  " + good.string() + "  ");
  ASSERT_TRUE(ok.ok) << ok.error_text();
  EXPECT_EQ(ok.value, boost::json::value(good.string()));
  EXPECT_TRUE(fs::exists(good));
  for (const std::string& bad :
       {std::string("relative/b.zip"), (home.path() / "b.tar").string(), (home.path() / ".zip").string(),
        (home.path() / "b").string(), (home.path() / "missing" / "b.zip").string()}) {
    auto refused = call(bad);
    EXPECT_EQ(refused.error_text(), "doctor.badDestination") << bad;
  }
  // The file system reads a name up to its first NUL byte: this one ends in ".zip" only as text.
  write(home.path() / ".bashrc", "export PATH\n");
  auto refused = call((home.path() / ".bashrc").string() + std::string("\0.zip", 5));
  EXPECT_NE(refused.error_text().find("a path must not contain a NUL byte"), std::string::npos)
      << refused.error_text();
  EXPECT_EQ(larkspan::testing::read_file(home.path() / ".bashrc"), "export PATH\n");
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc.part"));
  // The check itself refuses the text too, whoever calls it.
  EXPECT_FALSE(check_destination((home.path() / ".bashrc").string() + std::string("\0.zip", 5)));
}

// The bundle's notices file: every notice with the file's own keys, in their order.
TEST_F(ExportBundle, TheNoticesFileHoldsTheNoticeKeysInOrder) {
  proxy::notices::push_notice("catalog_stale", "p1", std::nullopt, proxy::notices::NoticeSeverity::Warning,
                              "stale copy");
  commands::CommandTable table;
  commands::FeatureContext context{.table = &table};
  ASSERT_TRUE(feature().register_commands(table, context));
  const fs::path bundle = home.path() / "notices.zip";
  boost::json::object args{{"destination", bundle.string()}, {"reportJson", "{}"}};
  ASSERT_TRUE(commands::invoke_and_wait(table, "codex_doctor_export_bundle", boost::json::value(args)).ok);
  std::optional<boost::json::value> notices;
  for (const auto& entry : read_zip(larkspan::testing::read_file(bundle)))
    if (entry.name == "proxy-notices.json") notices = boost::json::parse(entry.content);
  ASSERT_TRUE(notices && !notices->as_array().empty());
  const auto& last = notices->as_array().back().as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : last) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "model", "detail", "severity", "count", "providerId",
                                            "atMs", "lastAtMs"}));
  EXPECT_EQ(last.at("kind"), "catalog_stale");
  EXPECT_EQ(last.at("detail"), "stale copy");
  EXPECT_TRUE(last.at("model").is_null());
}

}  // namespace
}  // namespace larkspan::doctor
