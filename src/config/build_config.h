#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex {

struct MCPServerConfig {
  std::string name;
  std::string url;
  bool enabled = true;
};

struct BrandingConfig {
  std::string primary_color = "#1a73e8";
  std::string app_title = "Korvex";
};

// The API root used when a build names none; set when the program is built.
std::string default_api_base_url();

// The host of the web search results page when a build names none.
inline constexpr const char* DEFAULT_SEARCH_BASE_URL = "https://html.duckduckgo.com";

struct BuildConfig {
  std::string name = "Korvex";
  std::string mode = "b2c";
  std::string api_base_url = default_api_base_url();
  std::string search_base_url = DEFAULT_SEARCH_BASE_URL;
  std::string icon = "icon.png";
  std::vector<MCPServerConfig> mcp_servers;
  // Hosts that the web fetch, the account picture and links in answers may reach even on a
  // loopback, private or link-local address: "name" (any port) or "name:port".
  std::vector<std::string> fetch_allowed_hosts;
  // The HTTPS address of this build's client ID metadata document, offered to authorization
  // servers of tool servers that take one instead of a registration; empty: none.
  std::string oauth_client_metadata_url;
  std::map<std::string, bool> features = {
      {"web_search", true}, {"local_pc", true}, {"vision", true}, {"python_sandbox", true}, {"cron", false}};
  BrandingConfig branding;
  // Whether answers are shown as they are written until the user chooses otherwise.
  bool stream_replies = false;

  bool is_b2b() const { return mode == "b2b"; }
  bool is_b2c() const { return mode == "b2c"; }
  bool has_feature(const std::string& feature) const {
    auto it = features.find(feature);
    return it != features.end() && it->second;
  }
};

// A configuration file that cannot be used: start-up stops with this message.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses YAML text; `source` names the file in error messages. Throws ConfigError.
BuildConfig _parse_config(const std::string& yaml_text, const std::string& source);

// The file that load_build_config() would read, or nothing.
std::optional<std::string> find_build_config_file();

// Without a path: searched (BUILD_CONFIG, packaged build_config.yaml, builds/b2c.yaml).
// A path that is empty or names no file gives the defaults. Throws ConfigError.
BuildConfig load_build_config(const std::optional<std::string>& path = std::nullopt);

// Loaded once per process; later calls give the same object.
const BuildConfig& get_build_config();

}  // namespace korvex
