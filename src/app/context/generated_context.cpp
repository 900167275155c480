#include "app/context/generated_context.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::context {
namespace {

WindowConfig window_from(const embedded::Window& source) {
  WindowConfig w;
  w.label = std::string(source.label);
  w.title = std::string(source.title);
  w.url = std::string(source.url);
  w.settings["label"] = w.label;
  w.settings["title"] = w.title;
  w.settings["url"] = w.url;
  for (const auto& s : source.settings) {
    if (s.is_number) {
      // Whole numbers stay integers in JSON.
      const auto whole = static_cast<std::int64_t>(s.number);
      if (static_cast<double>(whole) == s.number)
        w.settings[s.name] = whole;
      else
        w.settings[s.name] = s.number;
      if (s.name == "width")
        w.width = s.number;
      else if (s.name == "height")
        w.height = s.number;
      else if (s.name == "minWidth")
        w.min_width = s.number;
      else if (s.name == "minHeight")
        w.min_height = s.number;
      else if (s.name == "maxWidth")
        w.max_width = s.number;
      else if (s.name == "maxHeight")
        w.max_height = s.number;
      else if (s.name == "x")
        w.x = s.number;
      else if (s.name == "y")
        w.y = s.number;
    } else {
      w.settings[s.name] = s.flag;
      if (s.name == "center")
        w.center = s.flag;
      else if (s.name == "visible")
        w.visible = s.flag;
    }
  }
  return w;
}

}  // namespace

const boost::json::value* ShellConfig::plugin(std::string_view name) const {
  for (const auto& [key, value] : plugins) {
    if (key == name) return &value;
  }
  return nullptr;
}

AppResult<GeneratedContext> generate_context(const ContextSource& source) {
  const auto& c = *source.config;
  GeneratedContext context;
  auto& config = context.config;
  config.product_name = std::string(c.product_name);
  config.version = std::string(c.version);
  config.identifier = std::string(c.identifier);
  for (const auto& w : c.windows) config.windows.push_back(window_from(w));
  config.csp = std::string(c.csp);
  config.dev_csp = std::string(c.dev_csp);
  if (auto url = url_read::absolute_uri(c.dev_url); !url) {
    return fail(
        AppError::msg(fmt::format("invalid development URL `{}`: {}", c.dev_url, url.error().message())));
  }
  config.dev_url = std::string(c.dev_url);
  config.frontend_dist = std::string(c.frontend_dist);
  config.icons.assign(c.icons.begin(), c.icons.end());
  for (const auto& plugin : c.plugins) {
    boost::system::error_code ec;
    auto value = json_read::parse(plugin.json, ec);
    if (ec) return fail(AppError::msg(fmt::format("invalid settings of the plug-in `{}`", plugin.name)));
    config.plugins.emplace_back(std::string(plugin.name), std::move(value));
  }

  context.assets = std::make_shared<EmbeddedAssetTable>(*source.assets);
  context.default_window_icon = std::string(embedded::default_window_icon());
  const auto version = semver::parse(c.version);
  if (!version) return fail(AppError::msg(fmt::format("invalid version `{}`", c.version)));
  context.package = PackageIdentity{config.product_name, *version, std::string(c.authors),
                                    std::string(c.description), std::string(c.package_name)};

  auto manifests = build_manifest_table();
  auto tables = build_access_tables();
  if (!tables) return std::unexpected(tables.error());
  context.authority = std::make_shared<CommandAuthority>(std::move(manifests), std::move(*tables));
  return context;
}

boost::json::value updater_settings(const GeneratedContext& context) {
  const auto* found = context.config.plugin("updater");
  return found ? *found : boost::json::value(nullptr);
}

boost::json::object shell_config_json(const GeneratedContext& context) {
  const auto& c = context.config;
  boost::json::object out;
  out["productName"] = c.product_name;
  out["version"] = c.version;
  out["identifier"] = c.identifier;
  boost::json::array windows;
  for (const auto& w : c.windows) windows.push_back(w.settings);
  out["windows"] = std::move(windows);
  out["csp"] = c.csp;
  out["devCsp"] = c.dev_csp;
  out["devUrl"] = c.dev_url;
  out["frontendDist"] = c.frontend_dist;
  boost::json::array icons;
  for (const auto& i : c.icons) icons.emplace_back(i);
  out["icons"] = std::move(icons);
  boost::json::object plugins;
  for (const auto& [name, value] : c.plugins) plugins[name] = value;
  out["plugins"] = std::move(plugins);
  out["package"] = boost::json::object{
      {"name", context.package.name}, {"version", c.version}, {"packageName", context.package.package_name}};
  return out;
}

}  // namespace larkspan::context
