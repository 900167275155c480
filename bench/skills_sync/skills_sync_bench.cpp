// Packs (reads, hashes, compresses) and seals a 28 MiB skill on one thread and
// prints MB/s, then opens and decodes it again; then syncs 200 skills to a loopback
// sync server and times a second run over the unchanged skills, printing its
// seconds and the number of requests it made.
#include <chrono>
#include <cstdio>
#include <random>

#include "base/runtime/runtime.hpp"
#include "base/support/crypto.hpp"
#include "fake_sync_server.hpp"
#include "skills/package.hpp"
#include "skills/package_local_scan.hpp"
#include "skills/sync_api.hpp"
#include "skills/sync_engine.hpp"
#include "skills/vault.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace larkspan;
using namespace larkspan::skills;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every key byte is 42, so each run derives its keys from the same secret and the figures of
// separate runs stay comparable.
vault::SharedKeys bench_keys() {
  crypto::Bytes32 bytes{};
  bytes.fill(42);
  return vault::derive_vault_keys(vault::Secret(bytes));
}

// Writes each file to disk and lists it with the size and hash of the same string, so the header
// describes exactly the bytes that the folder source points to. The timers start only after all
// files exist, which keeps generating and hashing them here out of the figures.
void pack_and_seal() {
  testing::TempHome home;
  const auto dir = home.path() / "big";
  constexpr std::size_t kFiles = 29;
  // 4 KiB under 1 MiB, or 1,044,480 bytes. SKILL.md takes one of the 29 places, so 28 data files
  // give 29,245,440 bytes, printed as 27.9 MiB.
  constexpr std::size_t kFileSize = 1024 * 1024 - 4096;
  // The fixed seed gives the same incompressible bytes on every run.
  std::mt19937_64 random(7);
  std::vector<PackageFile> files;
  std::string skill_md = "# big\n";
  testing::write_file(dir / "SKILL.md", skill_md);
  files.push_back(PackageFile{"SKILL.md", skill_md.size(), false, crypto::sha256_hex(skill_md)});
  for (std::size_t i = 0; i + 1 < kFiles; ++i) {
    std::string bytes(kFileSize, '\0');
    // Half the files are text-like (compressible), half random (incompressible).
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      // The j / 13 term moves the letters on by one every 13 bytes, so the text does not simply
      // repeat every 26: j = 0 gives 'a', and j = 26 gives (182 + 2) % 26 = 2, a 'c'.
      bytes[j] = i % 2 == 0 ? static_cast<char>('a' + (j * 7 + j / 13) % 26) : static_cast<char>(random());
    }
    const std::string path = "data/file" + std::to_string(i) + ".bin";
    testing::write_file(dir / path, bytes);
    files.push_back(PackageFile{path, bytes.size(), false, crypto::sha256_hex(bytes)});
  }
  // Sum of the sizes before compression; both MiB/s figures divide this, not the sealed size.
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  PackageHeader header;
  header.root = "codex";
  header.name = "big";
  header.seq = 1;
  header.device = "bench";
  header.updated_at = "2026-01-01T00:00:00Z";
  header.digest = package::folder_digest(files);
  header.files = files;
  const auto keys = bench_keys();
  const std::string id = vault::object_id(*keys, "codex", "big");

  auto start = Clock::now();
  auto encoded = package::encode_package(header, package::FolderSource{dir, files});
  const double encode_seconds = seconds_since(start);
  auto sealed = vault::seal_object(*keys, id, *encoded);
  // Counted from the same start as the encoding, so it covers both steps, and sealing alone is the
  // difference.
  const double pack_seconds = seconds_since(start);
  std::printf("packing %.3f s, sealing %.3f s\n", encode_seconds, pack_seconds - encode_seconds);
  start = Clock::now();
  auto opened = vault::open_sealed_object(*keys, id, *sealed);
  auto decoded = package::decode_package(*opened);
  const double open_seconds = seconds_since(start);
  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf(
      "skill of %.1f MiB: packed+sealed %.1f MiB/s (%.3f s, %zu sealed bytes); opened+decoded %.1f MiB/s "
      "(%.3f s, %s)\n",
      mib, mib / pack_seconds, pack_seconds, sealed->size(), mib / open_seconds, open_seconds,
      decoded ? "ok" : decoded.error().c_str());
}

// Both runs share the server, the skill folders, the state file and `stored`, so the second starts
// from what the first left behind.
void unchanged_run() {
  testing::TempHome home;
  testing::FakeSyncServer server;
  const auto keys = bench_keys();
  package::SkillRoots roots{home.path() / "codex" / "skills", home.path() / ".agents" / "skills"};
  for (int i = 0; i < 200; ++i) {
    const auto dir = roots.codex / ("skill-" + std::to_string(i));
    testing::write_file(dir / "SKILL.md",
                        "---\nname: skill-" + std::to_string(i) + "\n---\nBody of the skill.\n");
    testing::write_file(dir / "scripts" / "run.sh", std::string(4096, 'x'));
  }
  auto client = api::build_client(server.origin(), keys);
  testing::run_on_runtime((*client)->put_vault());
  Stored stored;
  // Builds fresh inputs for each run because run_sync takes them by move; `stored` and the client
  // are passed as pointers and outlive both runs.
  auto run = [&] {
    engine::RunInputs inputs;
    inputs.stored = &stored;
    inputs.keys = keys;
    inputs.server = client->get();
    inputs.roots = roots;
    inputs.device = "bench";
    inputs.state_file = home.path() / "skills-sync.json";
    return testing::run_on_runtime(engine::run_sync(std::move(inputs)));
  };
  auto first = run();
  // Read after the vault request and the first run, so the difference printed below counts the
  // second run's requests alone.
  const std::size_t before = server.request_count();
  const auto start = Clock::now();
  auto second = run();
  const double seconds = seconds_since(start);
  // A run that returns an error shows up here as 0 uploaded or 0 items.
  std::printf(
      "first run uploaded %llu skills; second run over 200 unchanged skills: %.3f s, %zu request(s), %zu "
      "items synced\n",
      static_cast<unsigned long long>(first ? first->uploaded : 0), seconds, server.request_count() - before,
      second ? second->items.size() : 0);
}

}  // namespace

int main() {
  pack_and_seal();
  unchanged_run();
  // Comes last because unchanged_run drives its client and both syncs on the runtime.
  runtime::shutdown();
  return 0;
}
