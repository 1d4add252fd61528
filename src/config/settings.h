#pragma once
// The process-wide runtime settings: every tuning constant by name, plus the three values
// that change at run time. Initialised on first use; the build configuration is read then.
#include <string>

#include "config/build_config.h"

namespace korvex::settings {

inline constexpr const char* APP_VERSION = "v3";
inline constexpr const char* MODEL = "qwen/qwen3.5-397b-a17b";
inline constexpr const char* VISION_MODEL = "qwen/qwen3.5-397b-a17b";
inline constexpr const char* FAST_TEXT_MODEL = "qwen/qwen3.5-35b-a3b";
inline constexpr int LLM_TIMEOUT = 120;
inline constexpr int LLM_RETRIES = 2;
inline constexpr int FAST_TEXT_LLM_TIMEOUT = 30;
inline constexpr int VISION_LLM_TIMEOUT = 60;
inline constexpr double GUI_SCALE_DEFAULT = 1.0;
inline constexpr double GUI_SCALE_STEP = 0.05;
inline constexpr double GUI_SCALE_MIN = 0.5;
inline constexpr double GUI_SCALE_MAX = 3.0;
inline constexpr bool DEBUG_LLM_CALLS = true;
inline constexpr int FAKE_STREAM_CHARS_PER_SEC = 100;
inline constexpr double SIMILARITY_THRESHOLD = 0.8;
inline constexpr int TOOL_OUTPUT_TRUNCATION = 80;
inline constexpr int ERROR_OUTPUT_TRUNCATION = 500;
inline constexpr int AGENT_MAX_ITERATIONS = 25;
inline constexpr int MAX_TOOL_RESULT_LENGTH = 2000;
inline constexpr int COMPACT_TOKEN_THRESHOLD = 100000;
inline constexpr int FORCE_COMPACT_THRESHOLD = 120000;
inline constexpr int MAX_GREP_MATCHES = 100;
inline constexpr int SHELL_MAX_OUTPUT = 5000;
inline constexpr int SHELL_TIMEOUT = 30;
inline constexpr int SANDBOX_CREATE_TIMEOUT = 120;
inline constexpr int SANDBOX_EXEC_TIMEOUT = 60;
inline constexpr int SANDBOX_INSTALL_TIMEOUT = 120;
inline constexpr int WEB_CACHE_TTL_MINUTES = 15;
inline constexpr int MAX_FETCH_CONTENT = 300000;
inline constexpr int DEFAULT_SEARCH_RESULTS = 5;
inline constexpr int MAX_SEARCH_RESULTS = 8;

// Taken from the build configuration and the home folder at initialisation.
const std::string& BUILD_NAME();
const std::string& API_BASE_URL();
const std::string& SEARCH_BASE_URL();  // host of the web search results page
const std::string& KORVEX_HOME();      // Home/korvex
const std::string& KORVEX_CONFIG();    // Home/.korvex
const std::string& SANDBOX_VENV_DIR();     // KORVEX_HOME/python-env
const std::string& SANDBOX_SCRIPTS_DIR();  // KORVEX_HOME/scripts

// Run-time values.
const std::string& API_KEY();
// The environment variable that names the descriptor the tool server reads its key from.
inline constexpr const char* API_KEY_FD_VARIABLE = "KORVEX_API_KEY_FD";
const std::string& ACCOUNT_NAME();
const std::string& ACCOUNT_ICON_URL();

void set_api_key(const std::string& key);  // stored trimmed
void set_account_info(const std::string& name, const std::string& icon_url);

bool has_feature(const std::string& name);
const BuildConfig& get_build_config();

// Throws ConfigError("API_KEY is not set.") when the key is empty.
void validate();

// Loads the build configuration now (start-up calls it so that a bad file stops the
// program before anything else runs). Throws ConfigError.
void initialize();

}  // namespace korvex::settings
