/*
 * Turns a YAML build file into the BuildConfig the program runs with. get_build_config() loads
 * once through load_build_config(), which finds the file, reads it whole and hands the text to
 * _parse_config(); parse_document() does the reading there. Defaults come from two places: without
 * a file the struct's own initializers hold, while a file's gaps are filled by the fallbacks in
 * parse_document(). Wrongly shaped values are either replaced by a fallback or refused with
 * ConfigError, depending on the setting.
 */
#include "config/build_config.h"

#include <fstream>
#include <sstream>

#include <QFileInfo>
#include <yaml-cpp/yaml.h>

#include "common/resources.h"

namespace korvex {
namespace {

bool file_exists(const std::string& path) { return !path.empty() && QFileInfo(QString::fromStdString(path)).isFile(); }

// A missing key, a null, a list or a mapping gives the fallback without an error. An empty string
// in quotes is a scalar and is kept, so name: "" yields an empty name, not "Korvex".
std::string text_or(const YAML::Node& map, const char* key, const std::string& fallback) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return fallback;
  if (!v.IsScalar()) return fallback;
  return v.as<std::string>();
}

bool bool_or(const YAML::Node& map, const char* key, bool fallback) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull() || !v.IsScalar()) return fallback;
  bool out = fallback;
  // decode() reports failure by its result where as<bool>() would throw, so a word that is no
  // boolean, such as "maybe", ends as the fallback.
  return YAML::convert<bool>::decode(v, out) ? out : fallback;
}

}  // namespace

std::string default_api_base_url() {
#ifdef KORVEX_DEFAULT_API_BASE_URL
  return KORVEX_DEFAULT_API_BASE_URL;
#else
  return "https://api.korvex.ai/api/v1";
#endif
}

namespace {
BuildConfig parse_document(const std::string& yaml_text, const std::string& source);
}

BuildConfig _parse_config(const std::string& yaml_text, const std::string& source) {
  // Reading values can fail too (a mapping used as a feature name); every failure of the
  // reader stops start-up the same way, naming the file and, where known, the line.
  try {
    // The shape errors thrown in there are already ConfigError, which is no YAML::Exception, so
    // they pass the handler below unchanged.
    return parse_document(yaml_text, source);
  } catch (const YAML::Exception& e) {
    std::ostringstream msg;
    msg << "Invalid build configuration " << source;
    if (!e.mark.is_null()) msg << " (line " << (e.mark.line + 1) << ")";
    msg << ": " << e.msg;
    throw ConfigError(msg.str());
  }
}

namespace {
BuildConfig parse_document(const std::string& yaml_text, const std::string& source) {
  YAML::Node root = YAML::Load(yaml_text);
  // An empty document loads as null; as an empty mapping it passes the check below and the lookups
  // find nothing.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap())
    throw ConfigError("Invalid build configuration " + source + ": the top level must be a mapping");

  BuildConfig cfg;
  cfg.name = text_or(root, "name", "Korvex");
  cfg.mode = text_or(root, "mode", "b2c");
  cfg.api_base_url = text_or(root, "api_base_url", default_api_base_url());
  cfg.search_base_url = text_or(root, "search_base_url", DEFAULT_SEARCH_BASE_URL);
  cfg.icon = text_or(root, "icon", "icon.png");
  cfg.oauth_client_metadata_url = text_or(root, "oauth_client_metadata_url", "");
  if (!cfg.oauth_client_metadata_url.empty() && cfg.oauth_client_metadata_url.rfind("https://", 0) != 0)
    throw ConfigError("Invalid build configuration " + source + ": oauth_client_metadata_url must be an https:// address");
  cfg.stream_replies = bool_or(root, "stream_replies", false);

  cfg.mcp_servers.clear();
  // Unlike the host list below, a value that is not a list is passed over silently, as are entries
  // that are not mappings.
  if (const YAML::Node servers = root["mcp_servers"]; servers && servers.IsSequence()) {
    for (const auto& entry : servers) {
      if (!entry.IsMap()) continue;
      cfg.mcp_servers.push_back(
          {text_or(entry, "name", "unknown"), text_or(entry, "url", ""), bool_or(entry, "enabled", true)});
    }
  }

  // A wrong shape stops start-up rather than opening the local network by accident.
  if (const YAML::Node hosts = root["fetch_allowed_hosts"]; hosts && !hosts.IsNull()) {
    if (!hosts.IsSequence())
      throw ConfigError("Invalid build configuration " + source + ": \"fetch_allowed_hosts\" must be a list of hosts");
    for (const auto& host : hosts) {
      // A bare dash is a null, not a scalar, so it is refused just like a quoted empty string.
      if (!host.IsScalar() || host.as<std::string>().empty())
        throw ConfigError("Invalid build configuration " + source +
                          ": every entry of \"fetch_allowed_hosts\" must be a host name");
      cfg.fetch_allowed_hosts.push_back(host.as<std::string>());
    }
  }

  // A file without "features" turns every feature off: it names what the build has.
  cfg.features.clear();
  if (const YAML::Node features = root["features"]; features && features.IsMap()) {
    // Names are not checked against a known list. With "cron: yes" and "vision: maybe", cron is on
    // and vision is present but off.
    for (const auto& kv : features) cfg.features[kv.first.as<std::string>()] = bool_or(features, kv.first.as<std::string>().c_str(), false);
  }

  YAML::Node branding = root["branding"];
  if (branding && !branding.IsNull() && !branding.IsMap())
    throw ConfigError("Invalid build configuration " + source + ": \"branding\" must be a mapping");
  if (!branding || branding.IsNull()) branding = YAML::Node(YAML::NodeType::Map);
  cfg.branding.primary_color = text_or(branding, "primary_color", "#1a73e8");
  // The title follows the build's name: "name: Acme" without an app_title gives "Acme".
  cfg.branding.app_title = text_or(branding, "app_title", text_or(root, "name", "Korvex"));
  return cfg;
}
}  // namespace

std::optional<std::string> find_build_config_file() {
  const QByteArray env = qgetenv("BUILD_CONFIG");
  // A BUILD_CONFIG that names no file is ignored and the search goes on.
  if (!env.isEmpty() && file_exists(env.toStdString())) return env.toStdString();
  const std::string dir = resource_dir();
  if (!dir.empty()) {
    if (is_packaged_build() && file_exists(dir + "/build_config.yaml")) return dir + "/build_config.yaml";
    if (file_exists(dir + "/builds/b2c.yaml")) return dir + "/builds/b2c.yaml";
  }
  return std::nullopt;
}

BuildConfig load_build_config(const std::optional<std::string>& path) {
  const std::optional<std::string> file = path ? path : find_build_config_file();
  // A path that was passed in is not replaced by a search. These defaults have web_search and
  // others on, whereas an empty file has no features.
  if (!file || !file_exists(*file)) return BuildConfig{};
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw ConfigError("Cannot read build configuration " + *file);
  std::ostringstream buf;
  buf << in.rdbuf();
  return _parse_config(buf.str(), *file);
}

const BuildConfig& get_build_config() {
  // Initialized on the first call, under the language's lock for local statics. If loading throws,
  // the object stays uninitialized and the next call tries again.
  static const BuildConfig cfg = load_build_config();
  return cfg;
}

}  // namespace korvex
