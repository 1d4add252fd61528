#pragma once
// The user's own tool servers, listed in ~/.korvex/mcp.json in the shape other programs use:
//   {"mcpServers": {"NAME": {"command": ..., "args": [...], "env": {...}, "cwd": ...}
//                   "NAME": {"url": ..., "type": "http" | "sse", "headers": {...}, "oauth": {...}}}}
// The file is the user's: we read it, and create it only when it is missing; we never rewrite
// it (the on/off switch of a server lives in settings.json).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

struct UserServerEntry {
  enum class Kind { Stdio, Http, Sse };
  std::string name;
  Kind kind = Kind::Stdio;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in the file's order
  std::string cwd;  // empty: our own working folder
  // remote
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // A client the user registered at the server's authorization server beforehand:
  // "oauth": {"client_id": ..., "client_secret": ... | "client_secret_env": VARIABLE}.
  struct OAuth {
    std::string client_id;
    std::string client_secret;
    std::string client_secret_env;  // the secret is this environment variable's value
  };
  std::optional<OAuth> oauth;
  bool disabled = false;
  // The longest a tool call may take, in seconds.
  double timeout_seconds = 120;
};

struct UserServersFile {
  std::vector<UserServerEntry> entries;  // the valid ones, in the file's order
  // One line per problem, each naming the file and, where it is about one, the entry.
  std::vector<std::string> problems;
};

// The longest file we read; a list of servers is a few kilobytes.
inline constexpr std::size_t MAX_MCP_FILE_BYTES = 1 << 20;
// Entries beyond this many are reported and left out.
inline constexpr std::size_t MAX_MCP_ENTRIES = 64;

// Where the file lives: mcp.json in the per-user configuration folder.
std::string mcp_servers_path();

// Reads the text of the file named `label` (for the reports). Invalid entries are reported and
// left out; members we do not know are ignored.
UserServersFile parse_user_servers(const std::string& text, const std::string& label);
// Reads the file: a missing file is no servers and no problem.
UserServersFile load_user_servers(const std::string& path);

// Creates the file, readable by its owner only, holding {"mcpServers": {}} when there is none.
// Gives the reason when it cannot.
std::optional<std::string> create_user_servers_file(const std::string& path);

}  // namespace korvex
