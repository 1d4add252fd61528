// Build configuration files, the search for them, and the runtime settings built on them.
#include <cstdlib>

#include <sys/stat.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "config/build_config.h"
#include "config/entry.h"
#include "config/settings.h"
#include "llm/llm_client.h"
#include "support/test_util.h"

using namespace korvex;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The pointer from getenv may stop being valid once setenv runs, so the old value is copied into
  // a string first.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was set but empty comes back as empty, and one that was not set is removed
  // again; the optional keeps the two apart.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(BuildConfig, ParsingFollowsTheFileDefaults) {
  // Only a name: the title follows it, the feature map is empty so every feature is off.
  BuildConfig only_name = _parse_config("name: X\n", "x.yaml");
  EXPECT_EQ(only_name.name, "X");
  EXPECT_EQ(only_name.branding.app_title, "X");
  EXPECT_EQ(only_name.branding.primary_color, "#1a73e8");
  EXPECT_EQ(only_name.mode, "b2c");
  EXPECT_EQ(only_name.api_base_url, default_api_base_url());
  EXPECT_EQ(only_name.search_base_url, "https://html.duckduckgo.com");
  EXPECT_EQ(only_name.icon, "icon.png");
  EXPECT_TRUE(only_name.features.empty());
  EXPECT_FALSE(only_name.has_feature("web_search"));
  EXPECT_TRUE(only_name.fetch_allowed_hosts.empty());
  EXPECT_TRUE(only_name.oauth_client_metadata_url.empty());
  EXPECT_FALSE(only_name.stream_replies);

  // No file at all: the record defaults, features on.
  const BuildConfig none = load_build_config(std::string("/nonexistent/build.yaml"));
  EXPECT_TRUE(none.has_feature("web_search"));
  EXPECT_FALSE(none.has_feature("cron"));
  EXPECT_FALSE(none.has_feature("teleport"));
  EXPECT_EQ(none.branding.app_title, "Korvex");
  EXPECT_EQ(load_build_config(std::string()).name, "Korvex");

  // An empty file (or one of comments only): every default except the features.
  for (const char* empty : {"", "# nothing here\n", "---\n"}) {
    const BuildConfig c = _parse_config(empty, "e.yaml");
    EXPECT_EQ(c.name, "Korvex");
    EXPECT_EQ(c.branding.app_title, "Korvex");
    EXPECT_TRUE(c.features.empty());
  }
  EXPECT_TRUE(default_api_base_url().rfind("https://", 0) == 0);
  EXPECT_TRUE(default_api_base_url().ends_with("/api/v1"));

  const BuildConfig full = _parse_config(R"(
name: Acme
mode: b2b
api_base_url: http://127.0.0.1:9/api/v1
search_base_url: http://127.0.0.1:6
fetch_allowed_hosts: [intranet.acme, "127.0.0.1:8080", "[::1]:81"]
oauth_client_metadata_url: https://acme.example/client.json
icon: acme.png
stream_replies: true
extra_key: ignored
mcp_servers:
  - just a text
  - name: files
  - name: search
    url: http://127.0.0.1:8/sse
    enabled: false
  - url: http://127.0.0.1:7/sse
features:
  web_search: false
  cron: true
branding:
  primary_color: "#ff0000"
)",
                                         "full.yaml");
  EXPECT_TRUE(full.is_b2b());
  EXPECT_FALSE(full.is_b2c());
  EXPECT_EQ(full.api_base_url, "http://127.0.0.1:9/api/v1");
  EXPECT_EQ(full.search_base_url, "http://127.0.0.1:6");
  EXPECT_EQ(full.icon, "acme.png");
  EXPECT_TRUE(full.stream_replies);
  EXPECT_FALSE(_parse_config("stream_replies: maybe\n", "s.yaml").stream_replies);
  EXPECT_EQ(full.fetch_allowed_hosts, (std::vector<std::string>{"intranet.acme", "127.0.0.1:8080", "[::1]:81"}));
  EXPECT_EQ(full.oauth_client_metadata_url, "https://acme.example/client.json");
  // A client ID metadata document is only ever an HTTPS address.
  EXPECT_THROW(_parse_config("oauth_client_metadata_url: http://acme.example/client.json\n", "x.yaml"), ConfigError);
  ASSERT_EQ(full.mcp_servers.size(), 3u);
  EXPECT_EQ(full.mcp_servers[0].name, "files");
  EXPECT_EQ(full.mcp_servers[0].url, "");
  EXPECT_TRUE(full.mcp_servers[0].enabled);
  EXPECT_EQ(full.mcp_servers[1].url, "http://127.0.0.1:8/sse");
  EXPECT_FALSE(full.mcp_servers[1].enabled);
  EXPECT_EQ(full.mcp_servers[2].name, "unknown");
  EXPECT_EQ(full.features.size(), 2u);
  EXPECT_FALSE(full.has_feature("web_search"));
  EXPECT_TRUE(full.has_feature("cron"));
  EXPECT_FALSE(full.has_feature("vision"));
  EXPECT_EQ(full.branding.primary_color, "#ff0000");
  EXPECT_EQ(full.branding.app_title, "Acme");

  for (const char* mode : {"b2x", "B2B", ""}) {
    BuildConfig c;
    c.mode = mode;
    EXPECT_FALSE(c.is_b2b()) << mode;
    EXPECT_FALSE(c.is_b2c()) << mode;
  }
}

// Every case goes through a real file, because the error must name the path as well as the cause.
TEST(BuildConfig, UnusableFilesStopWithAMessageNamingTheFile) {
  struct Case {
    const char* yaml;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"name: Acme\nmode: [b2c\n", "(line "},
      {"name: Acme\n  bad: indentation: here\n", "(line 2)"},
      {"- a\n- b\n", "top level must be a mapping"},
      {"just text\n", "top level must be a mapping"},
      {"name: Acme\nbranding: blue\n", "\"branding\" must be a mapping"},
      {"name: Acme\nbranding:\n  - a\n", "\"branding\" must be a mapping"},
      {"features:\n  ? [a, b]\n  : true\n", "(line 2)"},
      {"fetch_allowed_hosts: intranet\n", "\"fetch_allowed_hosts\" must be a list"},
      {"fetch_allowed_hosts:\n  - [a]\n", "must be a host name"},
      {"fetch_allowed_hosts: [\"\"]\n", "must be a host name"},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path = dir.filePath("broken.yaml").toStdString();
    test::write_file(path, c.yaml);
    // A plain try block is used because the text of the exception is checked too. FAIL() returns
    // from the test, so a text that loads without error also ends the remaining cases.
    try {
      load_build_config(path);
      FAIL() << "no error";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
    }
  }
}

// BUILD_CONFIG wins when it names an existing file. If it names a missing file or is empty, the
// search goes on to the shipped configuration. Each block restores the variable before the next
// one sets it.
TEST(BuildConfig, SearchOrder) {
  QTemporaryDir dir;
  const std::string mine = dir.filePath("mine.yaml").toStdString();
  test::write_file(mine, "name: Mine\n");
  // The test runs with KORVEX_DATA_DIR at the source tree's data folder.
  const std::string shipped = std::string(KORVEX_SOURCE_DIR) + "/data/builds/b2c.yaml";
  {
    ScopedEnv env("BUILD_CONFIG", mine);
    EXPECT_EQ(find_build_config_file(), mine);
    EXPECT_EQ(load_build_config().name, "Mine");
  }
  {
    ScopedEnv env("BUILD_CONFIG", dir.filePath("missing.yaml").toStdString());
    // Asserted, not just expected, because the next check dereferences the result.
    ASSERT_TRUE(find_build_config_file().has_value());
    // The same file can be reached through different spellings, such as links or "..", so both
    // sides are made canonical before they are compared.
    EXPECT_EQ(QFileInfo(QString::fromStdString(*find_build_config_file())).canonicalFilePath(),
              QFileInfo(QString::fromStdString(shipped)).canonicalFilePath());
  }
  {
    ScopedEnv env("BUILD_CONFIG", "");
    ASSERT_TRUE(find_build_config_file().has_value());
    // The shipped configuration is a sensible consumer build.
    const BuildConfig shipped_cfg = load_build_config();
    EXPECT_TRUE(shipped_cfg.is_b2c());
    EXPECT_TRUE(shipped_cfg.has_feature("web_search"));
    EXPECT_TRUE(shipped_cfg.api_base_url.ends_with("/api/v1"));
  }
}

// These settings are shared by the whole process, so the order of steps matters: each check sees
// what the last setter left.
TEST(Settings, RunTimeValues) {
  settings::set_api_key("  sk-abc \n");
  EXPECT_EQ(settings::API_KEY(), "sk-abc");
  EXPECT_NO_THROW(settings::validate());
  // Blanks trim down to an empty key, which validate() treats the same as no key.
  settings::set_api_key(" \t\n");
  EXPECT_EQ(settings::API_KEY(), "");
  try {
    settings::validate();
    FAIL() << "an empty key passed";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "API_KEY is not set.");
  }
  settings::set_account_info(" Anna ", "http://x/a.png");
  // Unlike the key, the account name is kept exactly as given, blanks included.
  EXPECT_EQ(settings::ACCOUNT_NAME(), " Anna ");
  EXPECT_EQ(settings::ACCOUNT_ICON_URL(), "http://x/a.png");
  settings::set_account_info("", "");
  EXPECT_EQ(settings::ACCOUNT_NAME(), "");
  EXPECT_EQ(settings::KORVEX_HOME(), QDir::homePath().toStdString() + "/korvex");
  EXPECT_EQ(settings::SANDBOX_VENV_DIR(), settings::KORVEX_HOME() + "/python-env");
  EXPECT_EQ(settings::KORVEX_CONFIG(), QDir::homePath().toStdString() + "/.korvex");
  // Equal addresses show that repeated calls return the same object, not a freshly loaded one.
  EXPECT_EQ(&settings::get_build_config(), &settings::get_build_config());
  EXPECT_EQ(settings::BUILD_NAME(), settings::get_build_config().name);
}

// The option may stand anywhere after the program's name, but must match a whole argument: a
// suffix, a value, a trailing blank or a single dash makes it something else.
TEST(EntryPoint, OnlyTheWholeArgumentSelectsTheToolServer) {
  struct Case {
    std::vector<const char*> args;
    bool tool_server;
  };
  const std::vector<Case> cases = {
      {{"korvex-agent"}, false},
      {{"korvex-agent", "--mcp-server"}, true},
      {{"korvex-agent", "--verbose", "x", "--mcp-server"}, true},
      {{"korvex-agent", "--mcp-server=1"}, false},
      {{"korvex-agent", "--mcp-serverx"}, false},
      {{"korvex-agent", "-mcp-server"}, false},
      {{"korvex-agent", "--mcp-server "}, false},
      {{"--mcp-server"}, false},  // the program's own name is not an argument
  };
  for (const Case& c : cases) {
    // The vector has no null pointer after its last element, so the function must stop at the
    // count it is given.
    EXPECT_EQ(selects_tool_server(static_cast<int>(c.args.size()), c.args.data()), c.tool_server)
        << c.args.back();
  }
}

// Arguments are read left to right and the first that decides wins, so "--version --bogus" gives
// the version while "--bogus --version" is an error. The tool server option is the exception: it
// wins even after "--help".
TEST(EntryPoint, CommandLineIsReadBeforeAnythingStarts) {
  using Kind = Launch::Kind;
  struct Case {
    std::vector<const char*> args;  // after the program's name
    Kind kind;
    // Checked for error cases only; the default lets the other rows leave it out.
    std::string in_message = {};
  };
  // An option of Qt that takes a value consumes the next argument: in "-session x stray" the x
  // belongs to -session and only "stray" is refused. With nothing after it, "-stylesheet" is an
  // error of its own.
  const std::vector<Case> cases = {
      {{}, Kind::desktop},
      {{"--help"}, Kind::help},
      {{"-h"}, Kind::help},
      {{"--version"}, Kind::version},
      {{"--version", "--bogus"}, Kind::version},  // read in order: the first that decides wins
      {{"--bogus", "--version"}, Kind::error, "unknown option '--bogus'"},
      {{"--help", "--mcp-server"}, Kind::tool_server},  // the tool server ignores the rest
      {{"--version=1"}, Kind::error, "unknown option '--version=1'"},
      {{"-help"}, Kind::error, "unknown option '-help'"},
      {{"stray"}, Kind::error, "unexpected argument 'stray'"},
      {{"-"}, Kind::error, "unexpected argument '-'"},
      {{"--"}, Kind::error, "unexpected argument '--'"},
      // Qt's own options stay Qt's, with their values, in either spelling.
      {{"-platform", "offscreen"}, Kind::desktop},
      {{"--platform", "offscreen", "-reverse"}, Kind::desktop},
      {{"-style=fusion", "-qmljsdebugger=port:1234"}, Kind::desktop},
      {{"-platform", "offscreen", "--help"}, Kind::help},
      {{"-stylesheet"}, Kind::error, "option '-stylesheet' needs a value"},
      {{"-session", "x", "stray"}, Kind::error, "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    // The cases leave out the program's name, so it is put in front here, where argv[0] belongs.
    std::vector<const char*> argv = {"korvex-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Launch launch = read_command_line(static_cast<int>(argv.size()), argv.data());
    std::string what;
    for (const char* a : c.args) what += std::string(a) + " ";
    EXPECT_EQ(launch.kind, c.kind) << what;
    if (c.kind == Kind::error) {
      EXPECT_NE(launch.message.find(c.in_message), std::string::npos) << what << "-> " << launch.message;
      EXPECT_NE(launch.message.find("--help"), std::string::npos) << launch.message;
    } else {
      // The message is for errors alone; every other kind must leave it empty.
      EXPECT_EQ(launch.message, "") << what;
    }
  }
}

TEST(EntryPoint, ArgumentShownBackIsBoundedAndInert) {
  // Printed raw to a terminal, this sequence would change the window title. The message must show
  // it as harmless text.
  const std::string escape = "--\x1b]0;owned\x07";
  const std::string huge = "--" + std::string(100000, 'x');
  for (const std::string& arg : {escape, huge}) {
    const char* argv[] = {"korvex-agent", arg.c_str()};
    const Launch launch = read_command_line(2, argv);
    ASSERT_EQ(launch.kind, Launch::Kind::error);
    EXPECT_LT(launch.message.size(), 200u);
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
    // wrongly count as control characters.
    for (char c : launch.message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << launch.message;
  }
  // Each control byte turns into its visible \x form, and the printable characters around it stay
  // as they are.
  const char* argv[] = {"korvex-agent", escape.c_str()};
  EXPECT_NE(read_command_line(2, argv).message.find("--\\x1b]0;owned\\x07"), std::string::npos);
}

TEST(EntryPoint, UsageNamesEveryOptionAndVariable) {
  const std::string usage = usage_text();
  for (const char* word : {"--help", "--version", "--mcp-server", "BUILD_CONFIG", "KORVEX_DATA_DIR",
                           LLMClient::LLM_BODIES_VARIABLE, "API_KEY", settings::API_KEY_FD_VARIABLE,
                           "KORVEX_MCP_DEBUG_TOOLS", "DBUS_SESSION_BUS_ADDRESS", "settings.json", ".api_key"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  // Every line fits a plain terminal.
  std::size_t start = 0;
  // Each length is the distance from the line's start to its newline: a newline at 10 after a
  // start at 0 gives 10, and the next line starts at 11. Lengths are in bytes.
  for (std::size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 90u) << usage.substr(start, end - start);
  EXPECT_EQ(version_text().rfind("korvex-agent ", 0), 0u);
  EXPECT_NE(version_text(), "korvex-agent unknown\n");
}

// ---- the user's own tool servers: mcp.json ----

#include "config/mcp_servers.h"
#include "common/files.h"

TEST(UserServersFile, EntriesInTheCommonShapeAreRead) {
  const auto file = parse_user_servers(R"({
    "mcpServers": {
      "files": {"command": "npx", "args": ["-y", "server", "/tmp"], "env": {"A": "1"}, "cwd": "~/w", "extra": 5},
      "remote": {"url": "https://example.test/mcp", "headers": {"Authorization": "Bearer x"},
                 "oauth": {"client_id": "my-client", "client_secret_env": "MY_SECRET", "note": 1}},
      "old": {"url": "http://127.0.0.1:9/sse", "type": "sse", "disabled": true, "timeout": 5}
    },
    "somethingElse": true})",
                                       "mcp.json");
  EXPECT_TRUE(file.problems.empty()) << file.problems.front();
  ASSERT_EQ(file.entries.size(), 3u);
  const auto& files = file.entries[0];
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.kind, UserServerEntry::Kind::Stdio);
  EXPECT_EQ(files.command, "npx");
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "server", "/tmp"}));
  EXPECT_EQ(files.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(files.cwd, "~/w");
  EXPECT_EQ(files.timeout_seconds, 120);
  EXPECT_EQ(file.entries[1].kind, UserServerEntry::Kind::Http);
  EXPECT_EQ(file.entries[1].headers.front().second, "Bearer x");
  ASSERT_TRUE(file.entries[1].oauth.has_value());
  EXPECT_EQ(file.entries[1].oauth->client_id, "my-client");
  EXPECT_EQ(file.entries[1].oauth->client_secret, "");
  EXPECT_EQ(file.entries[1].oauth->client_secret_env, "MY_SECRET");
  EXPECT_FALSE(file.entries[2].oauth.has_value());
  EXPECT_EQ(file.entries[2].kind, UserServerEntry::Kind::Sse);
  EXPECT_TRUE(file.entries[2].disabled);
  EXPECT_EQ(file.entries[2].timeout_seconds, 5);
}

TEST(UserServersFile, AnInvalidEntryIsReportedByNameAndTheRestAreKept) {
  const struct {
    const char* entry;
    const char* problem;
  } cases[] = {
      {R"("x": 5)", R"(f.json: server "x": must be an object, not a number)"},
      {R"("x": {})", R"(f.json: server "x": has neither "command" nor "url")"},
      {R"("x": {"command": "a", "url": "http://h"})", R"(f.json: server "x": has both "command" and "url"; it must have one)"},
      {R"("x": {"command": ""})", R"(f.json: server "x": "command" is empty)"},
      {R"("x": {"command": "a", "args": "b"})", R"(f.json: server "x": "args" must be a list of texts, not a text)"},
      {R"("x": {"command": "a", "args": [1]})", R"(f.json: server "x": "args" must hold texts only, not a number)"},
      {R"("x": {"command": "a", "env": {"K": 1}})", R"(f.json: server "x": "env" member "K" must be a text, not a number)"},
      {R"("x": {"url": "ftp://h"})", R"(f.json: server "x": "url" must start with http:// or https://)"},
      {R"("x": {"url": "http://h", "type": "ws"})", R"(f.json: server "x": "type" must be "http" or "sse", not "ws")"},
      {R"("x": {"command": "a", "disabled": "yes"})", R"(f.json: server "x": "disabled" must be true or false, not a text)"},
      {R"("x": {"command": "a", "timeout": -1})", R"(f.json: server "x": "timeout" must be a number of seconds above 0)"},
      {R"("x": {"url": "http://h", "oauth": "id"})", R"(f.json: server "x": "oauth" must be an object, not a text)"},
      {R"("x": {"url": "http://h", "oauth": {"client_id": 7}})",
       R"(f.json: server "x": "oauth" member "client_id" must be a text, not a number)"},
      {R"("x": {"url": "http://h", "oauth": {"client_secret": "s"}})",
       R"(f.json: server "x": "oauth" has a client secret but no "client_id")"},
      {R"("x": {"url": "http://h", "oauth": {"client_id": "c", "client_secret": "s", "client_secret_env": "E"}})",
       R"(f.json: server "x": "oauth" has both "client_secret" and "client_secret_env"; it must have one)"},
      {R"("local": {"command": "a"})", R"(f.json: server "local": the name is the built-in server's; choose another)"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"mcpServers": {"good": {"command": "ok"}, )") + c.entry + "}}";
    const auto file = parse_user_servers(text, "f.json");
    ASSERT_EQ(file.problems.size(), 1u) << c.entry;
    EXPECT_EQ(file.problems[0], c.problem);
    ASSERT_EQ(file.entries.size(), 1u) << c.entry;
    EXPECT_EQ(file.entries[0].name, "good");
  }
}

// When the file as a whole cannot be used, there is one problem and no entries. The 100000 nested
// lists are balanced, yet must be refused as well, without exhausting the stack.
TEST(UserServersFile, AFileThatIsNotAServerListIsReportedWhole) {
  const struct {
    std::string text;
    // Only the start is compared, so a message may go on with details after it.
    const char* problem_start;
  } cases[] = {
      {"{not json", "f.json: not valid JSON"},
      {"[1, 2]", "f.json: must hold a JSON object"},
      {R"({"mcpServers": []})", "f.json: \"mcpServers\" must be an object, not a list"},
      {std::string(100000, '[') + std::string(100000, ']'), "f.json: not valid JSON"},
      {"\xff\xfe", "f.json: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto file = parse_user_servers(c.text, "f.json");
    EXPECT_TRUE(file.entries.empty());
    ASSERT_EQ(file.problems.size(), 1u);
    EXPECT_EQ(file.problems[0].rfind(c.problem_start, 0), 0u) << file.problems[0];
  }
  // An object without "mcpServers" is valid and simply lists no servers.
  EXPECT_TRUE(parse_user_servers("{}", "f.json").problems.empty());
}

TEST(UserServersFile, MissingFilesAreEmptyAndOpenCreatesAPrivateOneOnlyOnce) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("conf/mcp.json").toStdString();
  const auto none = load_user_servers(path);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.problems.empty());
  EXPECT_EQ(create_user_servers_file(path), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(korvex::test::read_file(path), "{\n  \"mcpServers\": {}\n}\n");
  // A file the user has written is never replaced.
  korvex::test::write_file(path, R"({"mcpServers": {"a": {"command": "x"}}})");
  EXPECT_EQ(create_user_servers_file(path), std::nullopt);
  EXPECT_EQ(load_user_servers(path).entries.size(), 1u);
  // A FIFO in its place is refused at once, naming the file.
  const std::string fifo = dir.filePath("fifo.json").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto special = load_user_servers(fifo);
  ASSERT_EQ(special.problems.size(), 1u);
  EXPECT_EQ(special.problems[0], fifo + ": not a regular file; no servers read from it");
}

#include <QUrl>

#include "common/shown_address.h"

// A server's address in logs and on the settings page: scheme, host, port and path, never its
// credentials, query or fragment.
TEST(UserServersFile, AddressesAreShownWithoutCredentialsOrQuery) {
  const struct {
    const char* written;
    const char* shown;
  } cases[] = {
      {"http://alice:PASSWORD1@127.0.0.1:8080/mcp?api_key=URLSECRET", "http://127.0.0.1:8080/mcp"},
      {"https://token@example.org/a/b#frag", "https://example.org/a/b"},
      {"http://a:b@c@[::1]:9/x?y", "http://[::1]:9/x"},
      {"http://host?only=query", "http://host"},
      {"not an address?key=v", "not an address"},
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080/mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_address(c.written), c.shown) << c.written;
  EXPECT_EQ(shown_address(QUrl("http://u:p@h:1/p?q=1")), "http://h:1/p");
}

// Messages that carry the address in any spelling (as written, as Qt writes it back in its own
// error texts, decoded), or a piece of it, or a header value, keep none of the secrets.
TEST(UserServersFile, MessagesKeepNoSecretOfTheAddressOrHeaders) {
  const std::string url = "http://alice:PASS%20WORD1@127.0.0.1:8080/mcp?api_key=URL%2BSECRET&x=1";
  const std::vector<std::string> headers = {"Bearer HEADERSECRET"};
  const std::string qt_spelling = QUrl(QString::fromStdString(url)).toString().toStdString();
  const std::string messages[] = {
      "Error transferring " + qt_spelling + " - server replied: Forbidden",
      "the event stream of " + url + " was given up",
      "the server said: key URL+SECRET and password PASS WORD1 are wrong for alice",
      "401: Bearer HEADERSECRET is not a valid token",
  };
  for (const auto& m : messages) {
    const std::string clean = without_secrets(m, url, headers);
    for (const char* secret : {"PASS", "WORD1", "URL", "SECRET", "alice", "HEADERSECRET", "api_key"})
      EXPECT_EQ(clean.find(secret), std::string::npos) << secret << " in: " << clean;
  }
  EXPECT_EQ(without_secrets("the event stream of " + url + " was given up", url, headers),
            "the event stream of http://127.0.0.1:8080/mcp was given up");
  // Text without the secrets stays as it was.
  EXPECT_EQ(without_secrets("Connection refused", url, headers), "Connection refused");
}
