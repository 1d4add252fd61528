#include "config/settings.h"

#include <QDir>

#include "common/secret_pipe.h"
#include "common/text.h"

namespace korvex::settings {
namespace {

// The key at start: from the pipe the desktop hands to the tool server, else from API_KEY
// (a tool server or desktop run by hand). The variable is removed either way, so that no
// child inherits it; the block this process started with stays readable in /proc for the
// user's other processes, which is why the desktop never puts the key there.
std::string key_at_start() {
  const std::optional<std::string> handed = take_secret_from_descriptor(API_KEY_FD_VARIABLE);
  const std::string from_environment = qgetenv("API_KEY").toStdString();
  qunsetenv("API_KEY");
  return trim(handed ? *handed : from_environment);
}

struct State {
  BuildConfig build = korvex::get_build_config();
  std::string home = QDir::homePath().toStdString();
  std::string korvex_home = home + "/korvex";
  std::string korvex_config = home + "/.korvex";
  std::string venv = korvex_home + "/python-env";
  std::string scripts = korvex_home + "/scripts";
  std::string api_key = key_at_start();
  std::string account_name;
  std::string account_icon_url;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

const std::string& BUILD_NAME() { return state().build.name; }
const std::string& API_BASE_URL() { return state().build.api_base_url; }
const std::string& SEARCH_BASE_URL() { return state().build.search_base_url; }
const std::string& KORVEX_HOME() { return state().korvex_home; }
const std::string& KORVEX_CONFIG() { return state().korvex_config; }
const std::string& SANDBOX_VENV_DIR() { return state().venv; }
const std::string& SANDBOX_SCRIPTS_DIR() { return state().scripts; }
const std::string& API_KEY() { return state().api_key; }
const std::string& ACCOUNT_NAME() { return state().account_name; }
const std::string& ACCOUNT_ICON_URL() { return state().account_icon_url; }

void set_api_key(const std::string& key) { state().api_key = trim(key); }

void set_account_info(const std::string& name, const std::string& icon_url) {
  state().account_name = name;
  state().account_icon_url = icon_url;
}

bool has_feature(const std::string& name) { return state().build.has_feature(name); }
const BuildConfig& get_build_config() { return state().build; }

void validate() {
  if (state().api_key.empty()) throw ConfigError("API_KEY is not set.");
}

void initialize() { (void)state(); }

}  // namespace korvex::settings
