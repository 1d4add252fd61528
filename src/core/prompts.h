#pragma once
// The system prompt: the first message of every agent conversation. It carries the tool
// protocol the agent loop depends on (speak only through `message`, end with `message` and
// `finish` in the same reply), the safety and style rules, and facts about this computer.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

// The values that differ between computers and days.
struct PromptEnvironment {
  bool windows = false;         // chooses the safe commands and the shell example
  std::string os;               // "Windows", "Linux" or "Darwin"
  std::string date;             // local date, YYYY-MM-DD
  std::string day_of_week;      // full weekday name in the process's locale
  std::string home_dir;         // paths in the platform's own form
  std::string downloads_dir;
  std::string desktop_dir;
  std::string korvex_dir;       // the workspace, KORVEX_HOME
};

// The values of this computer at this moment.
PromptEnvironment current_prompt_environment();

// The values of a computer of the other family, with folders under `home` (for previews/tests).
PromptEnvironment prompt_environment_for(bool windows, const std::string& home, const std::string& korvex_dir);

// Fills {name} placeholders from `values`; "{{" and "}}" stand for literal braces. Throws
// std::invalid_argument for an unknown or unclosed placeholder.
std::string format_template(const std::string& text, const std::map<std::string, std::string>& values);

// The system prompt for the given environment.
std::string build_system_prompt(const PromptEnvironment& env);

// The system prompt for this computer, dated today.
std::string get_system_prompt();

// What the tool servers (name, instructions) said about using them, for the end of the system
// prompt: each under a heading that names its server and says the words are that server's,
// cut to 8 KB with the usual marker. Empty when none said anything.
std::string server_instructions_prompt(const std::vector<std::pair<std::string, std::string>>& servers);

}  // namespace korvex
