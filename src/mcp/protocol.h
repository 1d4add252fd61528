#pragma once
// What both ends of our MCP connections agree on.
#include <cstddef>
#include <string>
#include <vector>

namespace korvex::mcp {

// Offered first by our client; the server answers with the revision it takes.
inline constexpr const char* LATEST_PROTOCOL_VERSION = "2025-11-25";
inline const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}
inline bool is_supported_protocol_version(const std::string& v) {
  for (const auto& s : supported_protocol_versions())
    if (s == v) return true;
  return false;
}

inline constexpr const char* SERVER_NAME = "korvex-local";
inline constexpr const char* SERVER_VERSION = "2.0";
inline constexpr const char* CLIENT_NAME = "korvex-agent";
inline constexpr const char* CLIENT_VERSION = "3.0";

// A single message larger than this is refused by the tool server (reported and skipped) so
// that a runaway peer cannot exhaust its memory. Tool results are far smaller: every skill
// truncates its own output.
inline constexpr std::size_t MAX_SERVER_MESSAGE_BYTES = 8u << 20;
// The client reads results, which may legitimately be larger than requests.
inline constexpr std::size_t MAX_CLIENT_MESSAGE_BYTES = 64u << 20;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

}  // namespace korvex::mcp
