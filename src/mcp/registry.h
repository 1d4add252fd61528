#pragma once
// The desktop's view of every tool server: which connection serves which tool, the schemas
// for the model, and calls that always end in a SkillResult.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "config/build_config.h"
#include "config/mcp_servers.h"
#include "mcp/client.h"
#include "skills/skill.h"

namespace korvex {

class OAuthAuthorizer;
class OAuthStore;
class OAuthUserAgent;

// Whose answer a tools/call result is. Only our own tool server writes its result as a record
// (a JSON object with "success", "output", "error" and "metadata"); any other server's text is
// its answer as it stands, a JSON object included, and it has no say over our metadata (file
// cards, the message tool's attachments).
enum class ResultSource { BuiltIn, OtherServer };

// Where the pictures, sounds and files of another server's result are saved, and what their
// names are made from (never a name or path the server chooses).
struct MediaSaving {
  std::filesystem::path folder;
  std::string server;
  std::string tool;
};

// Bounds of one result of another server.
inline constexpr std::size_t MAX_RESULT_ITEMS = 1000;       // content items read; the rest are counted
inline constexpr std::size_t MAX_SAVED_PER_RESULT = 16;     // files saved from one result
inline constexpr std::size_t MAX_RESULT_TEXT = 64 * 1024;   // characters gathered before the cut
inline constexpr std::size_t MAX_EMBEDDED_TEXT = 8 * 1024;  // characters of one embedded resource

// The metadata key under which the registry lists the files it saved from another server's
// result: [{"file_path", "file_name", "size_bytes", "image_preview", "kind"}]. Only the
// registry writes it; the server has no say over any of it.
inline constexpr const char* SAVED_FILES_KEY = "saved_files";

// Whether a result holds items that reading it would save as files.
bool carries_files(const Json& result);

// The file cards of what the registry saved from a result (the SAVED_FILES_KEY entries), for the
// tool group: only files right in `folder`, so that no result can make the chat show another
// file. Each card has "file_path", "file_name", "size_bytes", "image_preview", "show_file_card".
std::vector<Json> saved_file_cards(const Json& metadata, const std::filesystem::path& folder);

// Decodes a tools/call result ({"content": [...], "isError": bool}) into a SkillResult.
// Another server's text reaches the model as written, and its other content is named in the
// text: images, audio and embedded blobs saved through `saving` (refused without it), embedded
// texts inlined, resource links listed, structuredContent as JSON when there is no text.
SkillResult parse_tool_result(const Json& result, ResultSource source, const MediaSaving* saving = nullptr);

// A tool name as the chat-completions function-name rule allows it: letters, digits, "_" and
// "-", 1 to 64 of them. Other characters become "_"; a longer name is cut.
std::string fit_tool_name(const std::string& name);

// How the user's servers are run.
struct UserServerOptions {
  // A server that has not finished its handshake by then is stopped and shown as failed.
  std::chrono::milliseconds initialize_timeout{60000};
};

// What the settings page shows of one of the user's servers.
struct ToolServerInfo {
  std::string name;
  UserServerEntry::Kind kind = UserServerEntry::Kind::Stdio;
  bool enabled = true;  // the user's switch and the file's "disabled", together
  bool disabled_in_file = false;
  ServerState state = ServerState::Stopped;
  std::string reason;        // why it stopped
  std::size_t tools = 0;     // offered to the model
  std::size_t listed = 0;    // as the server listed them (more when some were left out)
  std::vector<std::string> unsupported;  // listed, but they must run as tasks
  std::string listing_cut;               // why the listing stopped early, or empty
  // A server that keeps stopping: how long before Restart may start it again.
  std::optional<std::chrono::milliseconds> restart_wait;
  // Standard error of a stdio server, and the log lines any server sends.
  std::shared_ptr<ServerLog> log;
  // A remote server that asks for a sign-in: not signed in yet (or signed out), a sign-in under
  // way in the browser, and why the last one failed.
  bool sign_in_needed = false;
  bool signing_in = false;
  bool signed_in = false;
  bool needs_client_id = false;  // its authorization server registers no clients
  std::string sign_in_error;
};

// A server's word on how to use it, for the system prompt.
struct ServerInstructions {
  std::string server;
  std::string text;
};

class MCPRegistry {
 public:
  MCPRegistry() = default;
  ~MCPRegistry();
  MCPRegistry(const MCPRegistry&) = delete;
  MCPRegistry& operator=(const MCPRegistry&) = delete;

  // Stores the client under its name (replacing one of the same name in place) and routes its
  // tools to it. The tools are offered under their own names where those are free; a name
  // already offered by a client added earlier (the built-in tools always keep theirs) is
  // offered as CLIENT__TOOL. A name once offered to the model stays with its tool while the
  // tool is there, so a call always reaches the server its name was offered for.
  void add_client(std::shared_ptr<MCPClient> client);
  // Forgets the client and its routes without closing it; gives it back (null when absent).
  std::shared_ptr<MCPClient> remove_client(const std::string& name);

  // One {"type": "function", "function": {"name", "description", "parameters"}} per cached tool,
  // clients in order, tools in their server's order. Reads the caches only.
  Json get_all_schemas() const;
  std::shared_ptr<MCPClient> get_server_for_tool(const std::string& tool_name) const;
  // The server's own name of a tool offered as `tool_name`.
  std::optional<std::string> original_tool_name(const std::string& tool_name) const;
  // The name the permission pipeline describes a call by: the offered name, and for a tool of a
  // server other than the built-in one, "@" and that server's name.
  std::string described_tool_name(const std::string& tool_name) const;
  // The input schema the tool's server listed for it (the cached one); an empty object when
  // the name leads to no tool.
  Json input_schema(const std::string& tool_name) const;
  std::vector<std::string> list_tools() const;
  bool has_tool(const std::string& name) const;
  std::vector<std::shared_ptr<MCPClient>> clients() const;
  // Whether the tool offered under this name is one of the built-in server's (the local
  // `--mcp-server` child): only its results carry metadata.
  bool is_builtin_tool(const std::string& tool_name) const;
  bool is_builtin(const MCPClient& client) const;
  // The cached descriptor of the tool offered under this name (null when there is none).
  const ToolDescriptor* tool_descriptor(const std::string& tool_name) const;
  // Where other servers' pictures and files are saved (~/korvex/attachments unless set).
  std::filesystem::path attachments_folder() const;
  void set_attachments_folder(std::filesystem::path folder) { attachments_ = std::move(folder); }

  // Never throws: an unknown tool, a dead peer, an error response or a fired `cancel` all come
  // back as a failed result ("Unknown tool: {name}", "MCP call failed: {message}").
  // With `expected_server`, the call runs only when the name still leads to that server
  // (what the permission pipeline described is what runs).
  // `on_progress` hears the server's progress for this call.
  QCoro::Task<SkillResult> call_tool(std::string tool_name, Json arguments, CancelTokenPtr cancel = nullptr,
                                     std::optional<std::string> expected_server = std::nullopt,
                                     std::function<void(const ProgressUpdate&)> on_progress = nullptr);

  // The folders every server's roots/list is answered with (the servers started later too);
  // a change is told to the connected ones.
  void set_roots(std::vector<RootFolder> roots);
  const std::vector<RootFolder>& roots() const { return roots_; }
  // The instructions of the connected servers other than the built-in one, in client order.
  std::vector<ServerInstructions> server_instructions() const;

  // ---- the user's own servers ----
  // Takes the servers of the file and starts the enabled ones, each on its own: their tools are
  // offered as each becomes ready. Nothing here waits for them. `is_enabled` gives the user's
  // switch of a server by name (nothing: on).
  void set_user_servers(UserServersFile file, UserServerOptions options = {},
                        std::function<std::optional<bool>(const std::string&)> is_enabled = nullptr);
  // The file read again: removed and changed servers are stopped, new ones started.
  void reload_user_servers(UserServersFile file);
  std::vector<ToolServerInfo> user_servers() const;
  const std::vector<std::string>& user_server_problems() const { return user_problems_; }
  // The user's switch: on starts the server, off stops it and takes its tools away.
  void set_user_server_enabled(const std::string& name, bool enabled);
  // Stops and starts the server again, whatever its back-off says.
  void restart_user_server(const std::string& name);
  // Called after every change the settings page shows.
  std::function<void()> on_change;
  // Where every server's questions to the user go, the servers added later included.
  void set_elicitation_handler(ElicitationHandler handler);

  // Signing in to the user's remote servers that ask for it. Sign in runs the browser leg and
  // then connects the server again; Cancel ends a sign-in under way; Sign out forgets the
  // server's tokens and registration. None of them waits: the page follows through on_change.
  void sign_in_user_server(const std::string& name);
  void cancel_sign_in(const std::string& name);
  void sign_out_user_server(const std::string& name);
  // Where sign-ins are kept (null: the secret store, or encrypted files where none answers),
  // how the browser leg happens (null: the loopback listener and the system browser), and the
  // build's client ID metadata document. Set before set_user_servers.
  std::shared_ptr<OAuthStore> oauth_store;
  std::function<std::shared_ptr<OAuthUserAgent>()> oauth_user_agent;
  std::string oauth_client_metadata_url;

  // Closes every client in order, ignoring their errors, then empties the registry.
  QCoro::Task<void> close_all();

 private:
  struct Route {
    std::string exposed;
    std::shared_ptr<MCPClient> client;
    std::string tool;
  };
  struct UserServer {
    UserServerEntry entry;
    bool enabled = true;
    std::shared_ptr<MCPClient> client;  // while enabled
    std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();
    std::shared_ptr<OAuthAuthorizer> authorizer;  // remote servers
    std::shared_ptr<OAuthUserAgent> agent;        // while a sign-in is under way
  };

  std::vector<std::shared_ptr<MCPClient>> ordered_clients() const;
  void rebuild_routes();
  const Route* find_route(const std::string& exposed) const;
  void watch(const std::shared_ptr<MCPClient>& client);
  void changed();
  void start_user_server(UserServer& server);
  void stop_user_server(UserServer& server);
  UserServer* find_user(const std::string& name);

  std::vector<std::pair<std::string, std::shared_ptr<MCPClient>>> clients_;
  std::vector<Route> routes_;  // in offering order
  std::map<std::string, std::size_t> route_index_;
  // (connection, tool) -> the name it was offered to the model under; kept while both exist.
  mutable std::map<std::pair<std::string, std::string>, std::string> offered_;

  std::vector<UserServer> user_;
  std::optional<std::filesystem::path> attachments_;
  std::vector<std::string> user_problems_;
  ElicitationHandler elicitation_handler_;
  UserServerOptions user_options_;
  std::function<std::optional<bool>(const std::string&)> user_switch_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // detached starts check it
  std::vector<RootFolder> roots_;
};

// What roots/list gives: the workspace first, then the user's `folders` (a leading "~" is the
// home folder; relative, repeated and empty ones are left out).
std::vector<RootFolder> tool_server_roots(const std::string& workspace, const std::vector<std::string>& folders);

// A fresh transport to one of the user's remote servers (the "type" of its entry).
QCoro::Task<std::unique_ptr<Transport>> open_remote_transport(UserServerEntry entry,
                                                              std::shared_ptr<HttpAuthorizer> authorizer = nullptr);

// Starts the local tool server (`program --mcp-server`, the running executable by default) with
// API_KEY in its environment, then connects the enabled remote servers in order (the build
// configuration's list by default); a remote server that fails is reported on stderr and
// skipped. Throws when the local server cannot be started.
QCoro::Task<std::unique_ptr<MCPRegistry>> create_local_registry(
    std::optional<std::string> program = std::nullopt,
    std::optional<std::vector<MCPServerConfig>> remote_servers = std::nullopt);

}  // namespace korvex
