// The build-time generator of the application context: reads the configuration
// file, the capability files, the permission manifests, the page scripts and the
// front-end folder, and writes one C++ source of constants (see
// app/context/embedded.hpp). Run by CMake when one of its inputs changes; the
// program never runs it. Writes its output only when the text changed.
//
//   generate_context --config FILE --manifests FILE --capabilities DIR
//                    --page-scripts DIR [--dist DIR] [--pubkey TEXT] --out FILE

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/context/perfect_hash.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace phf = larkspan::context::perfect_hash;

namespace {

[[noreturn]] void die(const std::string& text) { throw std::runtime_error(text); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json::value read_json(const fs::path& path) {
  boost::system::error_code ec;
  auto value = json::parse(read_file(path), ec);
  if (ec) die(path.string() + ": " + ec.message());
  return value;
}

const json::value& member(const json::object& object, std::string_view key, const std::string& where) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) die(where + ": \"" + std::string(key) + "\" is missing");
  return *found;
}

std::string text_of(const json::object& object, std::string_view key, const std::string& where) {
  const auto& value = member(object, key, where);
  if (!value.is_string()) die(where + ": \"" + std::string(key) + "\" must be a text");
  return std::string(value.get_string());
}

std::vector<std::string> texts_of(const json::value& value, const std::string& where) {
  if (!value.is_array()) die(where + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value.get_array()) {
    if (!item.is_string()) die(where + " must be a list of texts");
    out.emplace_back(item.get_string());
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

/// A C++ string literal of any bytes (octal escapes, split in lines).
std::string literal(std::string_view bytes) {
  std::string out = "std::string_view{\"";
  std::size_t line = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (line >= 100) {
      out += "\"\n\"";
      line = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      ++line;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + "}";
  return out;
}

std::string number_text(double value) {
  std::ostringstream s;
  s.precision(17);
  s << value;
  return s.str();
}

// --- the front-end files --------------------------------------------------------

struct EmbeddedFile {
  std::string path;
  std::string brotli;
};

std::vector<EmbeddedFile> collect_files(const fs::path& dist) {
  if (!fs::is_directory(dist)) die("the front-end folder " + dist.string() + " does not exist");
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<EmbeddedFile> files;
  for (const auto& path : found) {
    files.push_back({"/" + fs::relative(path, dist).generic_string(), brotli(read_file(path))});
  }
  return files;
}

// --- the manifests and grants ---------------------------------------------------

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::string scope_allow_json;
};

struct Manifest {
  std::vector<std::string> default_members;
  std::map<std::string, Permission> permissions;  // byte-wise order
};

std::string kebab(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

std::map<std::string, Manifest> read_manifests(const fs::path& path) {
  const auto root = read_json(path);
  if (!root.is_object()) die(path.string() + " must hold an object");
  std::map<std::string, Manifest> manifests;
  for (const auto& [key, value] : root.get_object()) {
    const std::string where = path.string() + " \"" + std::string(key) + "\"";
    if (!value.is_object()) die(where + " must be an object");
    const auto& object = value.get_object();
    Manifest manifest;
    manifest.default_members = texts_of(member(object, "default", where), where + " default");
    for (const auto& command : texts_of(member(object, "commands", where), where + " commands")) {
      manifest.permissions["allow-" + kebab(command)] = Permission{{command}, {}, {}};
      manifest.permissions["deny-" + kebab(command)] = Permission{{}, {command}, {}};
    }
    if (const auto* extra = object.if_contains("extra")) {
      for (const auto& [id, spec] : extra->as_object()) {
        Permission permission;
        const auto& s = spec.as_object();
        if (const auto* a = s.if_contains("allow"))
          permission.allow = texts_of(*a, where + " " + std::string(id));
        if (const auto* d = s.if_contains("deny"))
          permission.deny = texts_of(*d, where + " " + std::string(id));
        if (const auto* scope = s.if_contains("scope")) permission.scope_allow_json = json::serialize(*scope);
        manifest.permissions[std::string(id)] = std::move(permission);
      }
    }
    manifests[std::string(key)] = std::move(manifest);
  }
  return manifests;
}

struct Grant {
  bool local = true;
  std::string remote_url;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

/// The module name of a command key: a core module drops "core:".
std::string module_name(const std::string& manifest_key) {
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

/// Expands one granted name ("core:default", "core:window:allow-close") into
/// command keys, one per allowed command, keeping repeats.
void expand(const std::map<std::string, Manifest>& manifests, const std::string& name,
            std::vector<std::string>& keys, int depth) {
  if (depth > 8) die("permission sets nest too deeply at " + name);
  // The manifest key is the longest known prefix before the last ":".
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) die("the granted name \"" + name + "\" names no module");
  const std::string manifest_key = name.substr(0, colon);
  const std::string id = name.substr(colon + 1);
  const auto manifest = manifests.find(manifest_key);
  if (manifest == manifests.end()) die("the granted name \"" + name + "\" names no known module");
  if (id == "default") {
    for (const auto& m : manifest->second.default_members) {
      expand(manifests, m.find(':') == std::string::npos ? manifest_key + ":" + m : m, keys, depth + 1);
    }
    return;
  }
  const auto permission = manifest->second.permissions.find(id);
  if (permission == manifest->second.permissions.end())
    die("the granted name \"" + name + "\" is not a permission");
  for (const auto& command : permission->second.allow) {
    keys.push_back("plugin:" + module_name(manifest_key) + "|" + command);
  }
}

std::map<std::string, std::vector<Grant>> read_grants(const fs::path& folder,
                                                      const std::map<std::string, Manifest>& manifests) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, std::vector<Grant>> allowed;
  for (const auto& file : files) {
    const auto root = read_json(file);
    const std::string where = file.string();
    if (!root.is_object()) die(where + " must hold an object");
    const auto& object = root.as_object();
    Grant grant;
    if (const auto* local = object.if_contains("local")) grant.local = local->as_bool();
    if (const auto* remote = object.if_contains("remote")) {
      grant.local = false;
      grant.remote_url = text_of(remote->as_object(), "url", where + " remote");
    }
    grant.windows = texts_of(member(object, "windows", where), where + " windows");
    if (const auto* webviews = object.if_contains("webviews"))
      grant.webviews = texts_of(*webviews, where + " webviews");
    for (const auto& permission : texts_of(member(object, "permissions", where), where + " permissions")) {
      std::vector<std::string> keys;
      expand(manifests, permission, keys, 0);
      for (const auto& key : keys) allowed[key].push_back(grant);
    }
  }
  return allowed;
}

// --- the default window icon ----------------------------------------------------

/// A rounded square in the program's colours with a light "L": the corners
/// outside the rounding are fully transparent.
std::string default_icon() {
  std::string rgba;
  constexpr int kSize = 32;
  constexpr double kRadius = 9.5;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double cx = std::clamp(x + 0.5, kRadius, kSize - kRadius);
      const double cy = std::clamp(y + 0.5, kRadius, kSize - kRadius);
      const bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= kRadius;
      const bool letter =
          (x >= 10 && x <= 13 && y >= 7 && y <= 24) || (x >= 10 && x <= 22 && y >= 21 && y <= 24);
      if (!inside) {
        rgba.append(4, '\0');
      } else if (letter) {
        rgba += "\xf4\xef\xe6\xff";
      } else {
        rgba += std::string("\x4b\x3f\x8f\xff", 4);
      }
    }
  }
  return rgba;
}

// --- output ---------------------------------------------------------------------

std::string string_views(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) out += literal(item) + ", ";
  return out + "}";
}

/// Declares `name` as an array of the texts and gives the expression that
/// names it; an empty list declares nothing and is written as "{}".
std::string text_array(std::ostringstream& o, const std::string& name,
                       const std::vector<std::string>& items) {
  if (items.empty()) return "{}";
  o << "constexpr std::string_view " << name << "[] = " << string_views(items) << ";\n";
  return name;
}

std::string displacements(const phf::Layout& layout) {
  std::string out = "{";
  for (const auto& d : layout.displacements)
    out += "{" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u}, ";
  return out + "}";
}

struct Options {
  fs::path config;
  fs::path manifests;
  fs::path capabilities;
  fs::path page_scripts;
  fs::path dist;
  std::string pubkey;
  fs::path out;
};

std::string generate(const Options& options) {
  const auto conf_value = read_json(options.config);
  const std::string where = options.config.string();
  const auto& conf = conf_value.as_object();
  const auto& package = member(conf, "package", where).as_object();
  const auto& build = member(conf, "build", where).as_object();
  const auto& app = member(conf, "app", where).as_object();
  const auto& security = member(app, "security", where).as_object();
  const std::string frontend_dist = text_of(build, "frontendDist", where);
  const fs::path dist = options.dist.empty() ? options.config.parent_path() / frontend_dist : options.dist;

  std::ostringstream o;
  o << "// Generated by generate_context from " << options.config.filename().string()
    << ", the capability files, the manifests and the front-end folder. Do not edit.\n"
    << "#include \"app/context/embedded.hpp\"\n\n#include <array>\n\n"
    << "namespace larkspan::context::embedded {\nnamespace {\n\n";

  // Configuration.
  const auto& windows = member(app, "windows", where).as_array();
  for (std::size_t w = 0; w < windows.size(); ++w) {
    o << "constexpr WindowSetting kWindow" << w << "Settings[] = {\n";
    for (const auto& [name, value] : windows[w].as_object()) {
      if (value.is_bool()) {
        o << "  {\"" << std::string(name) << "\", false, 0, " << (value.get_bool() ? "true" : "false")
          << "},\n";
      } else if (value.is_number()) {
        o << "  {\"" << std::string(name) << "\", true, " << number_text(value.to_number<double>())
          << ", false},\n";
      } else if (!value.is_string()) {
        die(where + ": window setting \"" + std::string(name) + "\" must be a text, number or boolean");
      }
    }
    o << "};\n";
  }
  o << "constexpr Window kWindows[] = {\n";
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto& win = windows[w].as_object();
    o << "  {" << literal(text_of(win, "label", where)) << ", " << literal(text_of(win, "title", where))
      << ", " << literal(text_of(win, "url", where)) << ", kWindow" << w << "Settings},\n";
  }
  o << "};\n";
  const auto icons =
      texts_of(member(member(conf, "bundle", where).as_object(), "icon", where), where + " icon");
  const std::string icon_list = text_array(o, "kIcons", icons);
  o << "constexpr PluginSettings kPlugins[] = {\n";
  for (const auto& [name, value] : member(conf, "plugins", where).as_object()) {
    json::value settings = value;
    if (name == "updater" && !options.pubkey.empty()) settings.as_object()["pubkey"] = options.pubkey;
    o << "  {" << literal(std::string(name)) << ", " << literal(json::serialize(settings)) << "},\n";
  }
  o << "};\n";
  o << "constexpr Config kConfig{" << literal(text_of(conf, "productName", where)) << ", "
    << literal(text_of(conf, "version", where)) << ", " << literal(text_of(conf, "identifier", where))
    << ", kWindows, " << literal(text_of(security, "csp", where)) << ", "
    << literal(text_of(security, "devCsp", where)) << ", " << literal(text_of(build, "devUrl", where)) << ", "
    << literal(frontend_dist) << ", " << icon_list << ", kPlugins, "
    << literal(text_of(package, "name", where)) << ", " << literal(text_of(package, "authors", where)) << ", "
    << literal(text_of(package, "description", where)) << "};\n\n";

  // Assets.
  const auto files = collect_files(dist);
  std::vector<std::string_view> paths;
  for (const auto& f : files) paths.push_back(f.path);
  const auto file_layout = phf::build(paths);
  if (!file_layout) die("no perfect-hash layout for the front-end files");
  o << "constexpr perfect_hash::Displacement kFileDisplacements[] = " << displacements(*file_layout) << ";\n";
  o << "constexpr File kFiles[] = {\n";
  for (const auto index : file_layout->slot_keys) {
    o << "  {" << literal(files[index].path) << ",\n   " << literal(files[index].brotli) << "},\n";
  }
  o << "};\n";
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::directory_iterator(options.page_scripts)) {
    if (entry.is_regular_file()) scripts.push_back(entry.path());
  }
  std::sort(scripts.begin(), scripts.end());
  o << "constexpr HashSource kScriptHashes[] = {\n";
  for (const auto& script : scripts) {
    o << "  {" << literal("'sha256-" + base64(sha256(read_file(script))) + "'") << ", true},\n";
  }
  o << "};\n";
  std::vector<std::string_view> pages;
  for (const auto& f : files) {
    if (f.path.ends_with(".html")) pages.push_back(f.path);
  }
  const auto page_layout = phf::build(pages);
  if (!page_layout) die("no perfect-hash layout for the pages");
  o << "constexpr perfect_hash::Displacement kPageDisplacements[] = " << displacements(*page_layout) << ";\n";
  // The pages carry no inline script, so no page has hashes of its own.
  o << "constexpr PageHashes kPages[] = {\n";
  for (const auto index : page_layout->slot_keys) o << "  {" << literal(pages[index]) << ", {}},\n";
  o << "};\n";
  o << "constexpr Assets kAssets{{" << file_layout->seed
    << "ull, kFileDisplacements}, kFiles, kScriptHashes, {" << page_layout->seed
    << "ull, kPageDisplacements}, kPages};\n\n";

  // Manifests.
  const auto manifests = read_manifests(options.manifests);
  std::vector<std::string> manifest_rows;
  std::size_t m = 0;
  for (const auto& [key, manifest] : manifests) {
    const std::string defaults =
        text_array(o, "kManifest" + std::to_string(m) + "Default", manifest.default_members);
    std::vector<std::string> rows;
    std::size_t p = 0;
    for (const auto& [id, permission] : manifest.permissions) {
      const std::string prefix = "kM" + std::to_string(m) + "P" + std::to_string(p++);
      const std::string allow = text_array(o, prefix + "Allow", permission.allow);
      const std::string deny = text_array(o, prefix + "Deny", permission.deny);
      rows.push_back("  {" + literal(id) + ", " + allow + ", " + deny + ", " +
                     literal(permission.scope_allow_json) + "},\n");
    }
    std::string permissions = "{}";
    if (!rows.empty()) {
      permissions = "kManifest" + std::to_string(m) + "Permissions";
      o << "constexpr Permission " << permissions << "[] = {\n";
      for (const auto& row : rows) o << row;
      o << "};\n";
    }
    manifest_rows.push_back("  {" + literal(key) + ", " + defaults + ", " + permissions + "},\n");
    ++m;
  }
  o << "constexpr Manifest kManifests[] = {\n";
  for (const auto& row : manifest_rows) o << row;
  o << "};\n\n";

  // Grants.
  const auto allowed = read_grants(options.capabilities, manifests);
  std::size_t k = 0;
  for (const auto& [key, grants] : allowed) {
    std::vector<std::string> rows;
    std::size_t g = 0;
    for (const auto& grant : grants) {
      const std::string prefix = "kK" + std::to_string(k) + "G" + std::to_string(g++);
      const std::string windows = text_array(o, prefix + "Windows", grant.windows);
      const std::string webviews = text_array(o, prefix + "Webviews", grant.webviews);
      rows.push_back(std::string("  {") + (grant.local ? "true" : "false") + ", " +
                     literal(grant.remote_url) + ", " + windows + ", " + webviews + "},\n");
    }
    o << "constexpr Grant kKey" << k << "Grants[] = {\n";
    for (const auto& row : rows) o << row;
    o << "};\n";
    ++k;
  }
  o << "constexpr Access kAllowed[] = {\n";
  k = 0;
  for (const auto& [key, grants] : allowed) o << "  {" << literal(key) << ", kKey" << k++ << "Grants},\n";
  o << "};\n\n";

  o << "constexpr std::string_view kDefaultIcon = " << literal(default_icon()) << ";\n\n";
  o << "}  // namespace\n\n"
    << "const Config& config() { return kConfig; }\n"
    << "const Assets& assets() { return kAssets; }\n"
    << "std::string_view default_window_icon() { return kDefaultIcon; }\n"
    << "std::span<const Manifest> manifests() { return kManifests; }\n"
    << "std::span<const Access> allowed() { return kAllowed; }\n\n"
    << "}  // namespace larkspan::context::embedded\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--config")
      options.config = value;
    else if (flag == "--manifests")
      options.manifests = value;
    else if (flag == "--capabilities")
      options.capabilities = value;
    else if (flag == "--page-scripts")
      options.page_scripts = value;
    else if (flag == "--dist")
      options.dist = value;
    else if (flag == "--pubkey")
      options.pubkey = value;
    else if (flag == "--out")
      options.out = value;
    else {
      std::fprintf(stderr, "generate_context: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (options.config.empty() || options.manifests.empty() || options.capabilities.empty() ||
      options.page_scripts.empty() || options.out.empty()) {
    std::fprintf(
        stderr,
        "generate_context: --config, --manifests, --capabilities, --page-scripts and --out are needed\n");
    return 2;
  }
  try {
    const std::string text = generate(options);
    std::error_code ec;
    if (fs::exists(options.out, ec) && read_file(options.out) == text) return 0;
    const fs::path temp = options.out.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) die("cannot write " + temp.string());
    }
    fs::rename(temp, options.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate_context: %s\n", e.what());
    return 1;
  }
  return 0;
}
