/*
 * Decides from the command line what the program is to do, and holds the texts for help and
 * version. read_command_line() first looks through the whole line for the tool server's switch,
 * then walks it from left to right, where the first help, version or bad argument settles the
 * result. Options known to belong to Qt are stepped over, and a line with nothing else means the
 * desktop. Nothing is printed here: the outcome and its message go back to the caller as a Launch.
 */
#include "config/entry.h"

#include <array>
#include <string_view>

#ifndef KORVEX_VERSION
// Used when the build defines no version; a definition from outside must be a string literal,
// because version_text() appends it to a string.
#define KORVEX_VERSION "unknown"
#endif

namespace korvex {
namespace {

// Qt reads these from the command line itself (with one dash or two); the desktop hands the
// whole command line to it, so they are not ours to refuse.
constexpr std::array<std::string_view, 15> QT_OPTIONS_WITH_VALUE = {
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "geometry", "qwindowicon",        "icon",          "qwindowtitle", "title",
    "session",  "display",            "name",          "style",   "stylesheet"};
// These take no following value. A name put in the wrong list would either swallow the next
// argument or leave its value to be refused as unexpected. The array size must match the count
// too: a spare slot would be an empty name, which "--=x" would match.
constexpr std::array<std::string_view, 7> QT_FLAGS = {"reverse", "widgetcount", "nograb", "dograb",
                                                      "sync",    "testability", "qmljsdebugger"};

// Compares whole names with case, so "-Style" and shortened names do not match.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// An argument as it may be shown back on a terminal: bounded, and with control characters
// written out, so a pasted escape sequence is shown rather than obeyed.
std::string shown(std::string_view arg) {
  constexpr std::size_t LIMIT = 80;
  std::string out;
  for (std::size_t i = 0; i < arg.size() && i < LIMIT; ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up; those would then pass
    // for control characters and UTF-8 text would be shown as escapes.
    const unsigned char c = static_cast<unsigned char>(arg[i]);
    if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: the escape byte 0x1b gives hex[1] and hex[11], shown as \x1b.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit counts bytes of the argument, not of the output, where a control byte takes four
  // characters. Exactly 80 bytes get no dots, 81 do.
  if (arg.size() > LIMIT) out += "...";
  return out;
}

Launch error(std::string message) {
  return {Launch::Kind::error, "korvex-agent: " + std::move(message) + " (try 'korvex-agent --help')"};
}

}  // namespace

// Matches the exact word at any position after the program name, even where it would be the value
// of a Qt option.
bool selects_tool_server(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--mcp-server") return true;
  return false;
}

Launch read_command_line(int argc, const char* const* argv) {
  // Must come before the loop, which would refuse other arguments: "--bogus --mcp-server" still
  // starts the tool server.
  if (selects_tool_server(argc, argv)) return {Launch::Kind::tool_server, {}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? std::string_view(argv[i]) : std::string_view();
    // The first deciding argument wins: "--help --bogus" shows the help, "--bogus --help" is an
    // error.
    if (arg == "--help" || arg == "-h") return {Launch::Kind::help, {}};
    if (arg == "--version") return {Launch::Kind::version, {}};
    // Refuses plain words, a lone "-", "--" and empty arguments, a null entry among them. The
    // length test comes first so that arg[0] here and arg[1] below exist.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return error("unexpected argument '" + shown(arg) + "'");
    // One dash or two give the same name: "-style" and "--style" both become "style".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    const std::size_t equals = name.find('=');
    const bool value_attached = equals != std::string_view::npos;
    // "--style=fusion" is looked up as "style"; its value is already attached, so the next
    // argument is not skipped.
    if (value_attached) name = name.substr(0, equals);
    if (one_of(name, QT_OPTIONS_WITH_VALUE)) {
      if (value_attached) continue;
      if (i + 1 >= argc) return error("option '" + shown(arg) + "' needs a value");
      // Steps over the value unread, whatever it looks like: in "-title --help" the second word is
      // the title and no help is shown.
      ++i;
      continue;
    }
    if (one_of(name, QT_FLAGS)) continue;
    return error("unknown option '" + shown(arg) + "'");
  }
  return {Launch::Kind::desktop, {}};
}

std::string version_text() { return std::string("korvex-agent ") + KORVEX_VERSION + "\n"; }

std::string usage_text() {
  // Written by hand and not derived from the lists above, so a new option, variable or file has to
  // be added here as well. Only some of the accepted Qt options are named.
  return "Usage: korvex-agent [OPTION]...\n"
         "A desktop assistant: a chat with a model that works on your files, documents, the web\n"
         "and a Python sandbox, every action behind your permission.\n"
         "\n"
         "Options:\n"
         "  -h, --help        print this help and exit\n"
         "      --version     print the version and exit\n"
         "      --mcp-server  serve the built-in tools over MCP on standard input and output\n"
         "                    until the other side closes it, as the desktop starts its tool\n"
         "                    server; every other argument is then ignored\n"
         "Qt's own options are passed on to Qt, among them -platform NAME, -style NAME,\n"
         "-stylesheet FILE, -reverse, -session ID and -display DISPLAY.\n"
         "\n"
         "Environment:\n"
         "  BUILD_CONFIG      a build configuration file (YAML) to use instead of the shipped one\n"
         "  KORVEX_DATA_DIR   the folder of the program's data (icons, token ranks, build\n"
         "                    configurations) instead of the one beside the executable or the\n"
         "                    installed one\n"
         "  KORVEX_DEBUG_LLM  1: also print whole model requests and replies on standard output\n"
         "                    (they carry the conversation and the files it holds)\n"
         "  API_KEY           the service key of a tool server run by hand (--mcp-server); it is\n"
         "                    removed from the environment at start, so no child inherits it\n"
         "  KORVEX_API_KEY_FD internal: the pipe on which the desktop hands its key to the tool\n"
         "                    server\n"
         "  KORVEX_MCP_DEBUG_TOOLS\n"
         "                    1: the tool server also offers a debugging tool (for tests)\n"
         "  HOME              the folders below are in it\n"
         "  QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY\n"
         "                    read by Qt to find the display; one desktop runs per display\n"
         "  DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR\n"
         "                    where the session's keyring is found (Linux); the runtime folder\n"
         "                    also holds the lock and socket of the running desktop\n"
         "\n"
         "Files:\n"
         "  ~/.korvex/settings.json  theme, language, scale and permission rules\n"
         "  ~/.korvex/.api_key       the API key, encrypted for this user on this machine, where\n"
         "                           no system keyring answers (else it is kept in the keyring)\n"
         "  ~/.korvex/history.db     the saved conversations (kept on logout)\n"
         "  ~/korvex/                the workspace: saved attachments and the Python sandbox\n"
         "\n"
         "Exit status: 0 when all went well, 1 when the build configuration cannot be read,\n"
         "2 for a command line that was not understood.\n";
}

}  // namespace korvex
