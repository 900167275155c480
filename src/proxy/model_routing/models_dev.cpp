/*
 * Keeps a downloaded catalogue of providers and models in memory and on disk, and reads the facts
 * about one model out of it. refresh_models_dev_cache returns a copy younger than a day or
 * downloads a new one, writes it to the cache file and puts it in the memory slot; when the
 * download fails it falls back on the stale copy. load_models_dev_cache does not look at the age.
 * The slot, the timestamp memo and the download flag are shared by the whole process, while
 * models_dev_facts uses only the document passed to it.
 */
#include "proxy/model_routing/models_dev.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/model_routing/catalog_error.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::model_routing {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCacheFile = "models-dev-cache.json";
// 86,400 seconds are 24 hours.
constexpr auto kFreshFor = std::chrono::seconds(86'400);

// Holds the current catalogue. The mutex guards only the pointer: the catalogue behind it is
// const, so a caller copies the pointer under the lock and reads on without it.
struct MemorySlot {
  std::mutex mutex;
  SharedModelsDev catalogue;
};

MemorySlot& memory_slot() {
  static MemorySlot slot;
  return slot;
}

// Remembers the timestamp of one particular state of the cache file. Path, modification time and
// timestamp belong together and must be changed together under the mutex, or an old timestamp
// could pass as that of a newer file.
struct ViewMemo {
  std::mutex mutex;
  std::optional<fs::path> path;
  std::optional<fs::file_time_type> modified;
  std::optional<std::string> fetched_at;
};

ViewMemo& view_memo() {
  static ViewMemo memo;
  return memo;
}

// True while one refresh has its turn. A flag is used because the turn spans co_await points,
// after which a coroutine may resume on another thread, and a std::mutex must be unlocked by the
// thread that locked it.
std::atomic<bool>& refresh_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

/// The cache record's two members, or the parse error text.
std::expected<std::pair<std::string, json::value>, std::string> parse_cache_record(std::string_view bytes) {
  boost::system::error_code ec;
  auto value = json_read::parse(bytes, ec);
  if (ec) return std::unexpected(ec.message());
  const auto* o = value.if_object();
  if (!o) return std::unexpected(std::string("not an object"));
  const auto* fetched = o->if_contains("fetchedAt");
  if (!fetched) return std::unexpected(std::string("missing field `fetchedAt`"));
  if (!fetched->is_string()) return std::unexpected(std::string("`fetchedAt` is not a string"));
  const auto* body = o->if_contains("body");
  if (!body) return std::unexpected(std::string("missing field `body`"));
  // Neither member is judged here: the timestamp may be unreadable and the body any JSON value.
  // is_fresh and is_models_dev_catalogue deal with that.
  return std::pair{std::string(fetched->get_string()), *body};
}

// Turns every failure into nullptr, so a damaged cache counts as no cache. A missing file is
// silent, as that is the normal state before the first download; the other failures leave a
// warning.
SharedModelsDev read_cache_file(const fs::path& path) {
  const std::string name = upstream::models_dev_name();
  auto read = config::read_state_bytes(path, kModelsDevMaxBytes);
  if (!read) {
    if (read.error().fault == files::ReadFault::TooLarge) {
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      // The size is asked for only to log it. If that fails too, the limit plus one is shown, the
      // smallest size that counts as too large.
      spdlog::warn("[ModelCatalog] {} 缓存文件过大（{} 字节），忽略", name,
                   ec ? kModelsDevMaxBytes + 1 : size);
    } else if (read.error().fault != files::ReadFault::Missing) {
      spdlog::warn("[ModelCatalog] 读取 {} 缓存失败: {}", name, read.error().message());
    }
    return nullptr;
  }
  std::string bytes = std::move(*read);
  auto record = parse_cache_record(bytes);
  if (!record) {
    spdlog::warn("[ModelCatalog] {} 缓存解析失败，忽略: {}", name, record.error());
    return nullptr;
  }
  if (!is_models_dev_catalogue(record->second)) {
    spdlog::warn("[ModelCatalog] {} 缓存不是目录（没有带 models 的 provider），忽略", name);
    return nullptr;
  }
  // The path is stored along with the data so that load_models_dev_cache can notice when the
  // configuration directory has changed.
  return std::make_shared<const ModelsDevCatalog>(
      ModelsDevCatalog{path, std::move(record->first), std::move(record->second)});
}

// A timestamp that cannot be parsed counts as stale, and so does one in the future, whose age is
// negative; otherwise a clock that was once wrong could keep a copy alive for long. At exactly 24
// hours the copy is stale.
bool is_fresh(const ModelsDevCatalog& catalogue) {
  auto at = core::parse_rfc3339(catalogue.fetched_at);
  if (!at) return false;
  const auto age = std::chrono::system_clock::now() - *at;
  return age >= std::chrono::seconds(0) && age < kFreshFor;
}

/// Writes the cache record (fetchedAt first) atomically; the error text on failure.
std::optional<std::string> write_cache_file(const fs::path& path, const std::string& fetched_at,
                                            const json::value& body) {
  const std::string name = upstream::models_dev_name();
  if (!path.has_parent_path()) return fmt::format("{} 缓存路径没有父目录", name);
  if (auto made = config::ensure_dir(path.parent_path()); !made) {
    return fmt::format("创建缓存目录失败: {}", made.error().display());
  }
  json::object record;
  record["fetchedAt"] = fetched_at;
  record["body"] = body;
  const std::string text = json_text::compact(record);
  if (auto written = config::write_state_file(path, text); !written) {
    return fmt::format("落盘 {} 缓存失败: {}", name, written.error().display());
  }
  // Reached only after a successful write. Filling the memo here lets models_dev_updated_at answer
  // without reading back the file just written.
  auto& memo = view_memo();
  std::lock_guard guard(memo.mutex);
  memo.path = path;
  memo.modified = file_modified_time(path);
  memo.fetched_at = fetched_at;
  return std::nullopt;
}

/// Downloads the catalogue document; the failure text otherwise.
asio::awaitable<std::expected<json::value, std::string>> download_catalogue() {
  const std::string name = upstream::models_dev_name();
  auto hosts = settings::get_catalog_hosts();
  if (!hosts) co_return std::unexpected(fmt::format("请求 {} 失败: {}", name, hosts.error().display()));
  const std::string url = hosts->models_dev_origin + "/api.json";
  upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(20);
  // The extra certificate file is read before the client is built, since the read has to be
  // awaited and build_http_client is called as a plain function.
  if (hosts->extra_ca_file) {
    options.extra_ca_read = co_await upstream::extra_ca_snapshot(*hosts->extra_ca_file);
  }
  options.extra_ca_file = hosts->extra_ca_file;
  auto client = upstream::build_http_client(upstream::EgressRoute::Relay, options);
  if (!client) co_return std::unexpected(fmt::format("请求 {} 失败: {}", name, client.error().display()));
  http_client::Request request;
  request.url = url;
  request.headers.append("accept", "application/json");
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("请求 {} 失败: {}", name, response.error().message));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("{} 返回 HTTP {}", name, response->status()));
  }
  // The download has the same size limit that read_cache_file applies to the cache file.
  auto bytes = co_await model_routing::read_body_capped(*response, kModelsDevMaxBytes);
  if (!bytes) co_return std::unexpected(model_routing::catalog_error_text(bytes.error()));
  // The lambda owns the text because it runs on the blocking pool; parsing a large document there
  // keeps the coroutine's executor free.
  auto parse = [text = std::move(*bytes)]() -> std::expected<json::value, std::string> {
    boost::system::error_code ec;
    auto value = json_read::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    return value;
  };
  auto parsed = co_await runtime::on_blocking_pool(std::move(parse));
  if (!parsed) co_return std::unexpected(fmt::format("{} 响应不是合法 JSON: {}", name, parsed.error()));
  // Checked before the document is accepted, so that valid JSON of another shape, such as an error
  // object, does not replace a usable catalogue.
  if (!is_models_dev_catalogue(*parsed)) {
    co_return std::unexpected(fmt::format("{} 响应形状异常（没有带 models 的 provider）", name));
  }
  co_return std::move(*parsed);
}

}  // namespace

// Computed anew on each call, so a changed configuration directory takes effect at once; the
// stored paths are compared with this result.
fs::path models_dev_cache_path() { return config::get_app_config_dir() / kCacheFile; }

// One provider with a models object is enough, even an empty one: {"x":{"models":{}}} passes,
// while {} and an array do not.
bool is_models_dev_catalogue(const json::value& document) {
  const auto* o = document.if_object();
  if (!o) return false;
  return std::any_of(o->begin(), o->end(), [](const json::key_value_pair& p) {
    const auto* provider = p.value().if_object();
    const auto* models = provider ? provider->if_contains("models") : nullptr;
    return models && models->is_object();
  });
}

// Returns the catalogue in memory if it belongs to the current path, else reads the file. This can
// block on disk access, which is why refresh_models_dev_cache calls it on the blocking pool.
SharedModelsDev load_models_dev_cache() {
  const fs::path path = models_dev_cache_path();
  auto& slot = memory_slot();
  {
    std::lock_guard guard(slot.mutex);
    if (slot.catalogue && slot.catalogue->path == path) return slot.catalogue;
  }
  // Read without the lock, so a slow disk does not hold up other users of the slot. Callers
  // arriving together may each read the file.
  auto loaded = read_cache_file(path);
  std::lock_guard guard(slot.mutex);
  // A failed read stores nullptr, so the next call tries the file again.
  slot.catalogue = loaded;
  return loaded;
}

// Checks the cache, waits for its turn, checks again, and only then downloads. The result is null
// only if the download fails and there is no older copy either.
asio::awaitable<SharedModelsDev> refresh_models_dev_cache() {
  auto cached = co_await runtime::on_blocking_pool([] { return load_models_dev_cache(); });
  if (cached && is_fresh(*cached)) co_return cached;
  // One download at a time: later callers wait for the running one.
  auto executor = co_await asio::this_coro::executor;
  // exchange returns the previous value, so only the caller that turns false into true leaves the
  // loop. The others sleep 20 ms at a time on a timer, which does not block their thread.
  while (refresh_busy().exchange(true)) {
    asio::steady_timer timer(executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Clears the flag on every way out, exceptions included. It must be created after the loop, as
  // an earlier one could clear the flag while another caller holds the turn.
  struct Release {
    ~Release() { refresh_busy().store(false); }
  } release;
  // The caller that held the turn before may have stored a fresh catalogue during the wait;
  // without this second look each waiting caller would download again.
  cached = co_await runtime::on_blocking_pool([] { return load_models_dev_cache(); });
  if (cached && is_fresh(*cached)) co_return cached;

  const std::string name = upstream::models_dev_name();
  auto downloaded = co_await download_catalogue();
  if (downloaded) {
    const fs::path path = models_dev_cache_path();
    auto fresh = std::make_shared<const ModelsDevCatalog>(
        ModelsDevCatalog{path, core::rfc3339_utc(std::chrono::system_clock::now()), std::move(*downloaded)});
    // The lambda holds its own shared pointer, so the catalogue lives as long as the write on the
    // blocking pool needs it.
    auto write = [fresh] { return write_cache_file(fresh->path, fresh->fetched_at, fresh->body); };
    auto failure = co_await runtime::on_blocking_pool(std::move(write));
    // A failed write is only logged. The new catalogue still goes into memory and serves this
    // process.
    if (failure) spdlog::warn("[ModelCatalog] {}", *failure);
    auto& slot = memory_slot();
    // Locked after the last co_await, so the mutex is not held across a suspension.
    std::lock_guard guard(slot.mutex);
    slot.catalogue = fresh;
    co_return fresh;
  }
  notices::push_notice("models_dev_fetch_failed", std::nullopt, std::nullopt,
                       notices::NoticeSeverity::Warning, downloaded.error());
  // Old data is preferred to none. The slot is left alone, so the copy stays stale and the next
  // call tries to download again.
  if (cached) {
    spdlog::warn("[ModelCatalog] {} 拉取失败，沿用 {} 的过期缓存: {}", name, cached->fetched_at,
                 downloaded.error());
    co_return cached;
  }
  spdlog::warn("[ModelCatalog] {} 拉取失败且无缓存，能力将标为未知: {}", name, downloaded.error());
  co_return nullptr;
}

// Looks for the timestamp in the cheapest place first: the catalogue in memory, then the memo,
// then the file. It does not load the catalogue into the slot.
std::optional<std::string> models_dev_updated_at() {
  const fs::path path = models_dev_cache_path();
  {
    auto& slot = memory_slot();
    std::lock_guard guard(slot.mutex);
    if (slot.catalogue && slot.catalogue->path == path) return slot.catalogue->fetched_at;
  }
  // Taken before the file is read. If the file is replaced in between, the memo keeps the older
  // time, the next comparison fails and the file is read again.
  const auto modified = file_modified_time(path);
  auto& memo = view_memo();
  {
    std::lock_guard guard(memo.mutex);
    if (memo.path && *memo.path == path && memo.modified == modified && memo.fetched_at)
      return memo.fetched_at;
  }
  auto read = config::read_state_bytes(path, kModelsDevMaxBytes);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  auto record = parse_cache_record(bytes);
  if (!record) {
    spdlog::warn("[ModelCatalog] {} 缓存解析失败，忽略: {}", upstream::models_dev_name(), record.error());
    return std::nullopt;
  }
  std::lock_guard guard(memo.mutex);
  memo.path = path;
  memo.modified = modified;
  memo.fetched_at = record->first;
  return record->first;
}

// Clears the slot and the memo, one lock after the other and never both at once. The cache file
// stays, so a later load can bring the old catalogue back.
void reset_models_dev_for_tests() {
  {
    auto& slot = memory_slot();
    std::lock_guard guard(slot.mutex);
    slot.catalogue.reset();
  }
  auto& memo = view_memo();
  std::lock_guard guard(memo.mutex);
  memo.path.reset();
  memo.modified.reset();
  memo.fetched_at.reset();
}

// ---- facts ---------------------------------------------------------------------------

std::optional<std::string> canonical_owner(std::string_view provider_key) {
  // Maps several provider keys to one owner, for example "zhipuai" to "zai" and "qwen" to
  // "alibaba". Keys must be written in lower case, because the lookup lowers its argument, and the
  // array size has to be raised with each added row.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kOwners = {{
      {"openai", "openai"},
      {"anthropic", "anthropic"},
      {"google", "google"},
      {"google-vertex", "google"},
      {"google-vertex-anthropic", "google"},
      {"deepseek", "deepseek"},
      {"moonshotai", "moonshotai"},
      {"moonshotai-cn", "moonshotai"},
      {"zai", "zai"},
      {"zhipuai", "zai"},
      {"zai-coding-plan", "zai"},
      {"xai", "xai"},
      {"alibaba", "alibaba"},
      {"alibaba-cn", "alibaba"},
      {"qwen", "alibaba"},
      {"mistral", "mistral"},
      {"meta", "meta"},
      {"llama", "meta"},
      {"minimax", "minimax"},
      {"minimax-cn", "minimax"},
      {"cohere", "cohere"},
      {"perplexity", "perplexity"},
  }};
  const std::string key = text::ascii_lower(text::trim(provider_key));
  if (key.empty()) return std::nullopt;
  for (const auto& [k, owner] : kOwners) {
    if (k == key) return std::string(owner);
  }
  return std::nullopt;
}

namespace {

// A lower number wins: "openai" is 0 and "google" is 2. Every key not in the list gets 14, the
// list's length, and so comes after all listed ones.
std::size_t provider_rank(std::string_view key) {
  static constexpr std::array<std::string_view, 14> kRanked = {
      "openai",  "anthropic", "google", "deepseek", "moonshotai", "zai",     "xai",
      "alibaba", "mistral",   "meta",   "qwen",     "minimax",    "stepfun", "baidu"};
  for (std::size_t i = 0; i < kRanked.size(); ++i) {
    if (kRanked[i] == key) return i;
  }
  return kRanked.size();
}

// Lists the spellings to look up, the most exact first. "models/Org/Foo" gives itself, then
// "Org/Foo", then "Foo", and after these the same three in lower case.
std::vector<std::string> candidate_ids(std::string_view model_id) {
  std::vector<std::string> out;
  const std::string_view trimmed = text::trim(model_id);
  push_unique_text(out, trimmed);
  std::string_view no_prefix = trimmed.starts_with("models/") ? trimmed.substr(7) : trimmed;
  push_unique_text(out, no_prefix);
  const auto slash = trimmed.rfind('/');
  push_unique_text(out, slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  // A copy is needed because the loop adds to out, which could invalidate iterators into it.
  const auto base = out;
  for (const auto& c : base) push_unique_text(out, text::ascii_lower(c));
  return out;
}

// Reads one number from the model's "limit" object and gives nullopt for anything that is not a
// usable count, such as a text or a negative number.
std::optional<std::uint64_t> limit_value(const json::object& model, std::string_view key) {
  const auto* limit = model.if_contains("limit");
  const auto* lo = limit ? limit->if_object() : nullptr;
  const auto* v = lo ? lo->if_contains(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // The upper bound is 2 to the power of 64. Converting a double outside the range of uint64 is
    // undefined, so it is refused first; a fraction is cut off, and 8192.7 becomes 8192.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Only a real JSON boolean counts. The text "true" or a number gives nullopt, which means unknown
// and not false.
std::optional<bool> bool_member(const json::object& model, std::string_view key) {
  const auto* v = model.if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace

// Copies what the caller knows into an entry and adds catalogue facts if the model is found. With
// a null catalogue or an unknown model, the capabilities and their source keep their default
// values.
settings::ModelEntry models_dev_facts(std::string_view model_id, const std::optional<std::string>& owner_hint,
                                      bool exposed, bool picker_hidden,
                                      settings::ModelDialect upstream_dialect,
                                      std::vector<std::string> endpoint_types, const json::value* catalogue,
                                      std::string_view catalogue_name) {
  settings::ModelEntry entry;
  entry.id = std::string(model_id);
  entry.owned_by = owner_hint;
  entry.exposed = exposed;
  entry.picker_hidden = picker_hidden;
  entry.upstream_dialect = upstream_dialect;
  entry.supported_endpoint_types = std::move(endpoint_types);
  const json::object* doc = catalogue ? catalogue->if_object() : nullptr;
  if (doc == nullptr) return entry;

  // Keys and pointers refer into the catalogue document, so it must stay unchanged until the
  // function returns.
  std::vector<std::pair<std::string_view, const json::object*>> found;
  for (const auto& candidate : candidate_ids(model_id)) {
    for (const auto& p : *doc) {
      const auto* provider = p.value().if_object();
      const auto* models = provider ? provider->if_contains("models") : nullptr;
      const auto* mo = models ? models->if_object() : nullptr;
      const auto* model = mo ? mo->if_contains(candidate) : nullptr;
      if (model && model->is_object()) found.emplace_back(p.key(), &model->get_object());
    }
    // The first spelling known to at least one provider ends the search, so an exact match beats a
    // lower-case one even if a better ranked provider has only the latter.
    if (!found.empty()) break;
  }
  if (found.empty()) return entry;
  // Several providers can list the same model. Rank decides, and equal ranks are settled by key,
  // so the choice does not depend on the order of the document.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const auto ra = provider_rank(a.first), rb = provider_rank(b.first);
    return ra != rb ? ra < rb : a.first < b.first;
  });
  const auto [provider_key, model] = found.front();
  const std::string_view name = catalogue_name;

  if (const auto* n = model->if_contains("name"); n && n->is_string()) {
    const auto t = text::trim(n->get_string());
    if (!t.empty()) entry.display_name = std::string(t);
  }
  auto& caps = entry.capabilities;
  caps.reasoning = bool_member(*model, "reasoning");
  // Efforts are skipped only when reasoning is explicitly false; when it is unknown they are still
  // collected.
  if (!(caps.reasoning && !*caps.reasoning)) {
    if (const auto* options = model->if_contains("reasoning_options"); options && options->is_array()) {
      for (const auto& option : options->get_array()) {
        const auto* oo = option.if_object();
        const auto* type = oo ? oo->if_contains("type") : nullptr;
        if (!type || !type->is_string() || type->get_string() != "effort") continue;
        const auto* values = oo->if_contains("values");
        if (!values || !values->is_array()) continue;
        for (const auto& v : values->get_array()) {
          if (v.is_string()) push_unique_text(caps.reasoning_efforts, text::trim(v.get_string()));
        }
      }
    }
  }
  const auto* modalities = model->if_contains("modalities");
  const auto* modalities_object = modalities ? modalities->if_object() : nullptr;
  // Without an input array image_input stays unknown. With one it becomes true or false, so a list
  // holding only "text" gives false.
  if (const auto* input = modalities_object ? modalities_object->if_contains("input") : nullptr;
      input && input->is_array()) {
    const auto& arr = input->get_array();
    caps.image_input = std::any_of(arr.begin(), arr.end(), [](const json::value& v) {
      return v.is_string() && v.get_string() == "image";
    });
  }
  const auto* id_value = model->if_contains("id");
  const std::string catalogue_id =
      id_value && id_value->is_string() ? std::string(id_value->get_string()) : std::string();
  caps.context_window = limit_value(*model, "context");
  // A window below 8192 is treated as unknown: 4096 is dropped, and context_of later uses its
  // default. That function has the same threshold, so the two should change together.
  if (caps.context_window && *caps.context_window < 8192) {
    spdlog::debug("[ModelCatalog] {} 的 {}={} 低于可信下限 {}，当未知: model={}", name, "limit.context",
                  *caps.context_window, 8192, catalogue_id);
    caps.context_window.reset();
  }
  // The same treatment with a lower floor: 255 output tokens become unknown, 256 are kept.
  caps.max_output_tokens = limit_value(*model, "output");
  if (caps.max_output_tokens && *caps.max_output_tokens < 256) {
    spdlog::debug("[ModelCatalog] {} 的 {}={} 低于可信下限 {}，当未知: model={}", name, "limit.output",
                  *caps.max_output_tokens, 256, catalogue_id);
    caps.max_output_tokens.reset();
  }
  caps.tool_call = bool_member(*model, "tool_call");
  // The owner of the chosen provider replaces the caller's hint, but only for keys canonical_owner
  // knows; otherwise the hint stays.
  if (auto owner = canonical_owner(provider_key)) entry.owned_by = std::move(owner);
  entry.capability_source = settings::CapabilitySource::ModelsDev;
  return entry;
}

}  // namespace larkspan::proxy::model_routing
