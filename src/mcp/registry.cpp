/*
 * Joins the tools of several MCP connections into one table of names the model can call, sends
 * each call to the client behind its name, and turns the answer into text plus files saved on
 * disk. Clients come from two lists, the added ones and the user's own servers; after a change to
 * either list, or to a client's tools, rebuild_routes has to run before names are looked up again.
 * Names given out with the schemas are remembered, so a rebuild tries to keep them. Starts,
 * restarts and sign-ins run as detached coroutines, which test a weak reference to alive_ before
 * they report or touch the registry.
 */
#include "mcp/registry.h"

#include "mcp/oauth.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <iostream>

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QDir>
#include <QStandardPaths>
#include <QProcessEnvironment>

#include "common/files.h"
#include "common/json_text.h"
#include "common/size_text.h"
#include "common/truncate.h"
#include "common/paths.h"
#include "common/shown_address.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

namespace {

// Only a boolean "isError" counts: a missing one, or the string "true", reads as success.
bool result_is_error(const Json& result) {
  if (result.is_object())
    if (const auto e = result.find("isError"); e != result.end() && e->is_boolean()) return e->get<bool>();
  return false;
}

// Null stands for both a missing key and a value of another type. The pointer leads into `item`
// and is good only while that stays unchanged.
const std::string* string_member(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A part of a file name made from a name the server gives: letters, digits, "-" and "_".
std::string name_part(const std::string& s, const char* fallback) {
  std::string out;
  for (const char c : s) {
    // The limit and the replacement work on bytes, so a two-byte UTF-8 letter becomes "__".
    if (out.size() == 32) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? fallback : out;
}

// The whole lower-cased string is looked up, so a type with parameters, such as "audio/ogg;
// codecs=opus", is not found and gives "bin".
std::string audio_extension(const std::string& mime) {
  static const std::map<std::string, std::string> known = {
      {"audio/wav", "wav"},  {"audio/x-wav", "wav"}, {"audio/wave", "wav"}, {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},  {"audio/ogg", "ogg"},   {"audio/opus", "opus"}, {"audio/flac", "flac"},
      {"audio/x-flac", "flac"}, {"audio/mp4", "m4a"}, {"audio/aac", "aac"},  {"audio/webm", "webm"}};
  const auto it = known.find(to_lower_unicode(mime));
  return it == known.end() ? "bin" : it->second;
}

// A limit on the area, not on the sides: 8192×2048 is exactly 16,777,216 pixels and still passes,
// 5000×4000 is 20,000,000 and does not.
constexpr long long MAX_PREVIEW_PIXELS = 4096LL * 4096LL;

// One result's reading: the text for the model and the files saved on the way.
class ResultReader {
 public:
  // `saving` is borrowed and must outlive the reader; null means that files are reported as not
  // saved.
  explicit ResultReader(const MediaSaving* saving) : saving_(saving) {}

  // Puts each piece on a new line until the result's limit is reached. The piece that does not fit
  // is cut to the room left, and everything after it is dropped. Files met later are still saved
  // and listed in saved_; only their lines are missing from the text.
  void add_text(const std::string& text) {
    if (full_) return;
    if (!first_) text_.push_back('\n');
    first_ = false;
    // The comparison keeps the unsigned subtraction from wrapping. Room can be 0 before full_ is
    // set, when the text so far fills the limit exactly; the next piece that is not empty is then
    // cut.
    const std::size_t room = MAX_RESULT_TEXT > chars_ ? MAX_RESULT_TEXT - chars_ : 0;
    const std::size_t n = char_count(text);
    if (n <= room) {
      text_ += text;
      chars_ += n;
      return;
    }
    text_ += cut_head(text, room, CUT_MARKER);
    full_ = true;
  }

  // Saves base64 `data` of the kind ("image", "audio", "resource") and names the file.
  void save(const std::string& kind, const std::string* data, const std::string& mime, const std::string& about) {
    // Opens a bracket that each message below closes. Every way out of this method adds one such
    // line, so the model learns what became of the item.
    const std::string label = "[" + kind + (about.empty() ? "" : " " + about);
    if (!data) return add_text(label + " not saved: it carries no data]");
    if (!saving_) return add_text(label + " not saved: there is nowhere to save it]");
    // Counts the files written so far; items that were refused do not use up the allowance.
    if (saved_.size() >= MAX_SAVED_PER_RESULT)
      return add_text(label + " not saved: a result may bring at most " + std::to_string(MAX_SAVED_PER_RESULT) + " files]");
    // The size is known from the length alone: nothing that large is decoded or written.
    std::size_t padding = 0;
    while (padding < 2 && padding < data->size() && (*data)[data->size() - 1 - padding] == '=') ++padding;
    const std::size_t length = data->size() - padding;
    // Four characters carry three bytes, and a shorter last group carries proportionally fewer.
    // "QUJDRA==" has 8 characters, 2 of them padding, so length is 6: 6 / 4 * 3 = 3, plus (2 * 3)
    // / 4 = 1, makes 4 bytes.
    const std::size_t decoded = length / 4 * 3 + (length % 4 * 3) / 4;
    if (decoded > MAX_PICTURE_BYTES)
      return add_text(label + " not saved: " + format_size(decoded) + " is over the limit of " +
                      format_size(MAX_PICTURE_BYTES) + "]");
    // fromRawData wraps the string without copying it, so a large item is not held a second time
    // in its encoded form. Without the abort option Qt would skip invalid characters and return
    // damaged bytes as if all were well.
    const auto parsed = QByteArray::fromBase64Encoding(QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size())),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!parsed) return add_text(label + " not saved: its data is not valid base64]");
    const QByteArray& bytes = *parsed;

    std::string type_text;
    std::string extension;
    bool picture = false;  // shown as one in the tool group
    bool readable = false;
    // An embedded resource is treated as a picture or as sound by its MIME type, while an item
    // sent as "audio" is never tried as a picture, whatever its type says.
    if (kind == "image" || (kind != "audio" && mime.rfind("image/", 0) == 0)) {
      // Only the header is read: the size and the type, never the pixels.
      QBuffer buffer;
      buffer.setData(bytes);
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer);
      // The format is recognised from the bytes, not from `mime`: a PNG announced as image/jpeg is
      // saved with the extension "png".
      const QByteArray format = reader.format().toLower();
      const QSize size = reader.size();
      if (!format.isEmpty() && size.isValid()) {
        // A picture of a huge size would take the window long to draw: it is shown as a file.
        readable = true;
        // Widened before the multiplication, since the product of two int sides can overflow:
        // 65536×65536 is already 2^32.
        picture = static_cast<long long>(size.width()) * size.height() <= MAX_PREVIEW_PIXELS;
        extension = format == "jpeg" ? "jpg" : sstr(format);
        type_text = sstr(format.toUpper()) + " " + std::to_string(size.width()) + "×" + std::to_string(size.height());
      } else {
        // The bytes are saved all the same, as a plain file without a preview.
        extension = "bin";
        type_text = "not a picture this program can read";
      }
    } else if (kind == "audio" || mime.rfind("audio/", 0) == 0) {
      extension = audio_extension(mime);
      type_text = readable_line(mime.empty() ? "audio" : mime, 60);
    } else {
      extension = "bin";
      type_text = readable_line(mime.empty() ? "data" : mime, 60);
    }
    // A picture is known by its type and size in pixels; anything else by its bytes.
    if (!readable) type_text += ", " + format_size(static_cast<std::uint64_t>(bytes.size()));

    // The name comes from the content: the same bytes from the same tool get the same name and
    // replace the earlier file instead of piling up. Server "my srv" and tool "draw" give
    // "my_srv-draw-", then 12 hex digits and the extension.
    const std::string hash =
        sstr(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12));
    const std::string file_name = name_part(saving_->server, "server") + "-" + name_part(saving_->tool, "tool") + "-" +
                                  hash + "." + extension;
    const std::filesystem::path path = saving_->folder / path_from_text(file_name);
    try {
      // The folder is made only when there is something to write. An exception here costs this one
      // file: it becomes a line in the text and the rest of the result is still read.
      make_private_dirs(saving_->folder);
      write_file_atomically(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception& e) {
      return add_text(label + " not saved: " + e.what() + "]");
    }
    // saved_file_cards reads "file_path", "size_bytes" and "image_preview" back from this entry,
    // so a key renamed here must be renamed there. The same picture sent twice in a result makes
    // two entries with one path.
    Json entry = Json::object();
    entry["file_path"] = path_text(path);
    entry["file_name"] = file_name;
    entry["size_bytes"] = static_cast<std::uint64_t>(bytes.size());
    entry["image_preview"] = picture;
    entry["kind"] = kind;
    saved_.push_back(std::move(entry));
    add_text(label + " saved: " + path_text(path) + ", " + type_text + "]");
  }

  // Expects an object, which parse_tool_result checks first. What cannot be used leaves a line
  // saying so, except a text item without a string "text", which adds nothing.
  void read(const Json& item) {
    const std::string* type = string_member(item, "type");
    if (!type) return add_text("[a content item without a type was left out]");
    if (*type == "text") {
      if (const std::string* t = string_member(item, "text")) add_text(*t);
      any_text_ = true;
    } else if (*type == "image" || *type == "audio") {
      const std::string* mime = string_member(item, "mimeType");
      // A missing "data" is passed on as null, and save reports it.
      save(*type, string_member(item, "data"), mime ? *mime : "", "");
    } else if (*type == "resource") {
      const auto r = item.find("resource");
      if (r == item.end() || !r->is_object()) return add_text("[an embedded resource without its contents was left out]");
      const std::string* uri = string_member(*r, "uri");
      const std::string* mime = string_member(*r, "mimeType");
      const std::string shown_uri = readable_line(uri ? *uri : "", 300);
      if (const std::string* t = string_member(*r, "text")) {
        // An embedded text has a limit of its own, applied before add_text applies the one for the
        // whole result.
        add_text("[resource " + shown_uri + (mime ? ", " + readable_line(*mime, 60) : "") + "]\n" +
                 cut_head(*t, MAX_EMBEDDED_TEXT, CUT_MARKER));
        any_text_ = true;
      } else {
        // A resource without "text" is taken to be binary; when "blob" is missing too, save gets
        // null and says that there is no data.
        save("resource", string_member(*r, "blob"), mime ? *mime : "", shown_uri);
      }
    } else if (*type == "resource_link") {
      std::string line = "[resource link: " + readable_line(string_member(item, "uri") ? *string_member(item, "uri") : "", 300);
      if (const std::string* n = string_member(item, "name")) line += ", " + readable_line(*n, 120);
      if (const std::string* m = string_member(item, "mimeType")) line += ", " + readable_line(*m, 60);
      add_text(line + "]");
    } else {
      add_text("[content of the type \"" + readable_line(*type, 40) + "\" was left out]");
    }
  }

  std::string text_;
  // Set by text items and by embedded texts. While it is false, parse_tool_result falls back to
  // "structuredContent".
  bool any_text_ = false;
  Json saved_ = Json::array();

 private:
  const MediaSaving* saving_;
  bool first_ = true;
  bool full_ = false;
  // Characters of the pieces taken so far, not bytes, and without the line breaks between them.
  std::size_t chars_ = 0;
};

}  // namespace

// A cheap look at the types alone, by which call_tool decides whether to read the result on the
// thread pool. A "resource" counts even when it holds only text, because telling the two apart is
// left to the reader.
bool carries_files(const Json& result) {
  const auto content = result.is_object() ? result.find("content") : result.end();
  if (!result.is_object() || content == result.end() || !content->is_array()) return false;
  std::size_t count = 0;
  for (const auto& item : *content) {
    // Stops where parse_tool_result stops: an item beyond the limit is not read, so it cannot
    // bring a file either.
    if (count++ == MAX_RESULT_ITEMS) break;
    if (!item.is_object()) continue;
    const std::string* type = string_member(item, "type");
    if (type && (*type == "image" || *type == "audio" || *type == "resource")) return true;
  }
  return false;
}

// Reads an answer in one of two ways. The built-in server's text is parsed as a record whose
// "metadata" is taken over as it stands. For other servers the content goes through ResultReader,
// and the metadata holds nothing but the files saved here, so such a server cannot fill in
// metadata of its own.
SkillResult parse_tool_result(const Json& result, ResultSource source, const MediaSaving* saving) {
  const bool is_error = result_is_error(result);
  const auto content = result.is_object() ? result.find("content") : result.end();
  const bool has_content = result.is_object() && content != result.end() && content->is_array();

  if (source == ResultSource::BuiltIn) {
    // Our own server answers with one text item holding its record.
    std::string text;
    bool first = true;
    if (has_content)
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        const auto t = item.find("text");
        if (type == item.end() || *type != "text" || t == item.end() || !t->is_string()) continue;
        if (!first) text.push_back('\n');
        text += t->get_ref<const std::string&>();
        first = false;
      }
    // Text that is not JSON becomes a null value, fails the object test below, and is returned as
    // plain output.
    const Json record = parse_json(text).value_or(Json());
    if (record.is_object()) {
      SkillResult r;
      const auto success = record.find("success");
      // The record's own "success" outranks "isError", which is used only when "success" is
      // missing or not a boolean.
      r.success = success != record.end() && success->is_boolean() ? success->get<bool>() : !is_error;
      // A value that is not a string is passed on as its JSON text, so a structured output is not
      // lost; null counts as absent.
      if (const auto o = record.find("output"); o != record.end() && !o->is_null())
        r.output = o->is_string() ? o->get<std::string>() : to_json_line(*o);
      if (const auto e = record.find("error"); e != record.end() && !e->is_null())
        r.error = e->is_string() ? e->get<std::string>() : to_json_line(*e);
      if (const auto m = record.find("metadata"); m != record.end() && m->is_object()) r.metadata = *m;
      return r;
    }
    // No record: the text is the output, and on an error it is also the error message.
    SkillResult r;
    r.success = !is_error;
    r.output = text;
    if (is_error) r.error = text;
    return r;
  }

  ResultReader reader(saving);
  std::size_t count = 0;
  if (has_content)
    for (const auto& item : *content) {
      // The counter moves on before the type test, so items that are not objects use up the limit
      // too. That keeps the number of left-out items below correct.
      if (count++ == MAX_RESULT_ITEMS) break;
      if (item.is_object()) reader.read(item);
    }
  if (has_content && content->size() > MAX_RESULT_ITEMS)
    reader.add_text("[" + std::to_string(content->size() - MAX_RESULT_ITEMS) +
                    " more content items were left out: a result is read up to " + std::to_string(MAX_RESULT_ITEMS) + "]");
  // Structured content is read only when no text came, since a server that sends both usually
  // repeats the same data and the model would read it twice.
  if (!reader.any_text_ && result.is_object())
    if (const auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null())
      reader.add_text(to_json_line(*structured));
  SkillResult r;
  r.success = !is_error;
  r.output = std::move(reader.text_);
  if (is_error) r.error = r.output;
  if (!reader.saved_.empty()) r.metadata[SAVED_FILES_KEY] = std::move(reader.saved_);
  return r;
}

// Builds the file cards from metadata, checking each entry again rather than relying on it: an
// entry of the wrong shape, or one that lies outside `folder`, is skipped. `folder` must come
// without a trailing slash, because normalising keeps the slash and no parent path would then
// equal it.
std::vector<Json> saved_file_cards(const Json& meta, const std::filesystem::path& folder) {
  std::vector<Json> out;
  const auto list = meta.find(SAVED_FILES_KEY);
  if (list == meta.end() || !list->is_array()) return out;
  const std::filesystem::path home = folder.lexically_normal();
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("file_path");
    if (path == entry.end() || !path->is_string()) continue;
    // Normalised before the comparison, so that ".." cannot lead out: with the folder "/a/att",
    // the entry "/a/att/../x.png" becomes "/a/x.png", whose parent is "/a", and is dropped. Only
    // the text of the path is compared; the disk is not asked.
    const std::filesystem::path p = path_from_text(path->get_ref<const std::string&>()).lexically_normal();
    if (p.parent_path() != home || p.filename().empty()) continue;
    Json card = Json::object();
    card["file_path"] = path_text(p);
    // Taken from the checked path, not from the entry's own "file_name", so the name shown is that
    // of the file the card opens.
    card["file_name"] = path_text(p.filename());
    // A negative or non-integer size is left out, and the card goes without one.
    if (const auto size = entry.find("size_bytes"); size != entry.end() && size->is_number_integer() && *size >= 0)
      card["size_bytes"] = *size;
    const auto preview = entry.find("image_preview");
    card["image_preview"] = preview != entry.end() && preview->is_boolean() && preview->get<bool>();
    card["show_file_card"] = true;
    out.push_back(std::move(card));
  }
  return out;
}

// Clients are shared with running calls and detached coroutines and may outlive the registry,
// while their callbacks hold a plain `this`.
MCPRegistry::~MCPRegistry() {
  for (const auto& client : ordered_clients()) client->on_change = nullptr;
}

// Keeps at most 64 bytes of letters, digits, "_" and "-". Different names can end up equal, as
// "a.b" and "a b" both give "a_b"; rebuild_routes sorts that out.
std::string fit_tool_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (out.size() == 64) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  if (out.empty()) out = "tool";
  return out;
}

namespace {
// `base` made unique among `taken` by a number at its end, still within 64 characters.
std::string unique_name(const std::string& base, const std::set<std::string>& taken) {
  if (!taken.count(base)) return base;
  // The base is shortened to make room for the number: a taken name of 64 characters keeps its
  // first 62 and gets "_2". The set is finite, so a free number is found.
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    const std::string candidate = base.substr(0, 64 - suffix.size()) + suffix;
    if (!taken.count(candidate)) return candidate;
  }
}

// The shared pointer is copied into the coroutine's frame and keeps the client alive until the
// start has ended, even if the registry lets go of it meanwhile. A failure is only printed here,
// since nobody waits for the result.
QCoro::Task<void> start_detached(std::shared_ptr<MCPClient> client, std::weak_ptr<char> alive) {
  std::optional<std::string> failure;
  try {
    co_await client->start();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Once the registry is gone the failure interests nobody, so nothing is printed.
  if (failure && !alive.expired())
    std::cerr << "Warning: the tool server '" << client->name() << "' did not start: "
              << client->without_secrets(*failure) << std::endl;
}

// Holds the client until it has closed. Errors are swallowed so that one client that closes badly
// does not stop close_all from waiting for the others.
QCoro::Task<void> close_detached(std::shared_ptr<MCPClient> client) {
  try {
    co_await client->close();
  } catch (...) {
  }
}

// Restarts the same client object, so the routes and the callback tied to it stay attached.
QCoro::Task<void> restart_detached(std::shared_ptr<MCPClient> client, std::weak_ptr<char> alive) {
  try {
    co_await client->restart();
  } catch (const std::exception& e) {
    if (!alive.expired())
      std::cerr << "Warning: the tool server '" << client->name() << "' did not start: "
                << client->without_secrets(e.what()) << std::endl;
  }
}

// The command as the user wrote it, found on the PATH the child will have (its own "env"
// may set one) when it names no folder.
std::string find_command(const std::string& command, const std::map<std::string, std::string>& env,
                         const std::string& cwd) {
  // A command with a slash is a path, and a relative one counts from the entry's folder:
  // "bin/tool" with cwd "/srv/x" gives "/srv/x/bin/tool". Whether it exists is not tested here; a
  // start that fails tells.
  const std::string expanded = expand_home(command);
  if (expanded.find('/') != std::string::npos) {
    std::filesystem::path p = path_from_text(expanded);
    if (p.is_relative() && !cwd.empty()) p = path_from_text(expand_home(cwd)) / p;
    return path_text(p);
  }
  // Left empty when `env` has no PATH; findExecutable then searches the PATH of this process.
  QStringList paths;
  if (const auto it = env.find("PATH"); it != env.end())
    paths = qstr(it->second).split(QDir::listSeparator(), Qt::SkipEmptyParts);
  const QString found = QStandardPaths::findExecutable(qstr(expanded), paths);
  if (found.isEmpty()) throw McpError("command not found on PATH: " + command);
  return sstr(found);
}

// Decides whether a reload keeps the running connection. A field added to UserServerEntry has to
// be compared here as well, or a change to it in the file would go unnoticed until the server is
// started anew.
bool same_entry(const UserServerEntry& a, const UserServerEntry& b) {
  return a.name == b.name && a.kind == b.kind && a.command == b.command && a.args == b.args && a.env == b.env &&
         a.cwd == b.cwd && a.url == b.url && a.headers == b.headers && a.disabled == b.disabled &&
         a.timeout_seconds == b.timeout_seconds && a.oauth.has_value() == b.oauth.has_value() &&
         (!a.oauth || (a.oauth->client_id == b.oauth->client_id && a.oauth->client_secret == b.oauth->client_secret &&
                       a.oauth->client_secret_env == b.oauth->client_secret_env));
}

// Builds a client without starting it. The launcher opens the connection, so the environment and
// the PATH are read at launch and not when the entry is loaded.
std::shared_ptr<MCPClient> make_user_client(const UserServerEntry& entry, const UserServerOptions& options,
                                            const std::shared_ptr<ServerLog>& log,
                                            const std::shared_ptr<OAuthAuthorizer>& authorizer) {
  auto client = std::make_shared<MCPClient>(entry.name);
  const auto call_limit = std::chrono::milliseconds(static_cast<long long>(entry.timeout_seconds * 1000));
  client->set_limits(options.initialize_timeout, call_limit);
  client->set_log(log);
  MCPClient::Launcher launcher;
  if (entry.kind == UserServerEntry::Kind::Stdio) {
    // `entry` is captured by value because the UserServer it comes from moves when the list is
    // rebuilt. Captures live in the lambda object, not in the coroutine's frame, so the launcher
    // must stay in place while its body still uses them.
    launcher = [entry, log]() -> QCoro::Task<std::unique_ptr<Transport>> {
      // Our environment without the service key: it reaches another program only when the
      // entry's own "env" names it.
      std::map<std::string, std::string> env;
      const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
      for (const QString& key : system.keys()) env[sstr(key)] = sstr(system.value(key));
      env.erase("API_KEY");
      env.erase(settings::API_KEY_FD_VARIABLE);
      // Laid over last, so the entry's values win over the inherited ones. This includes PATH,
      // which find_command searches next.
      for (const auto& [k, v] : entry.env) env[k] = v;
      const std::string program = find_command(entry.command, env, entry.cwd);
      StdioOptions stdio;
      stdio.cwd = entry.cwd.empty() ? std::string() : expand_home(entry.cwd);
      stdio.own_group = true;
      stdio.log = log;
      stdio.strict = true;
      log->append("[korvex] starting " + program + "\n");
      auto transport = co_await StdioTransport::start(program, entry.args, std::move(env), std::nullopt, stdio);
      co_return std::unique_ptr<Transport>(std::move(transport));
    };
  } else {
    std::vector<std::string> header_values;
    for (const auto& [header, value] : entry.headers) header_values.push_back(value);
    client->set_secrets(entry.url, std::move(header_values));
    // The authorizer is shared, not made per connection: a reconnect goes on with the tokens
    // already held.
    launcher = [entry, authorizer]() -> QCoro::Task<std::unique_ptr<Transport>> {
      co_return co_await open_remote_transport(entry, authorizer);
    };
  }
  client->set_launcher(std::move(launcher));
  return client;
}
}  // namespace

// Lists the workspace first, then the other folders. Empty and relative paths are dropped, and so
// are repeats: "/home/u/w/" and "/home/u/./w" both become "/home/u/w" and are listed once.
std::vector<RootFolder> tool_server_roots(const std::string& workspace, const std::vector<std::string>& folders) {
  std::vector<RootFolder> roots;
  std::set<std::string> seen;
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    std::filesystem::path p = path_from_text(expand_home(text));
    if (!p.is_absolute()) return;
    p = p.lexically_normal();
    std::string shown = path_text(p);
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
    // Compared after normalising and trimming, since two spellings of one folder would otherwise
    // both pass.
    if (!seen.insert(shown).second) return;
    // The name is the last part of the path; the root "/" has none and goes by its full path.
    std::string name = path_text(path_from_text(shown).filename());
    roots.push_back(RootFolder{shown, name.empty() ? shown : name});
  };
  add(workspace);
  for (const auto& f : folders) add(f);
  return roots;
}

// The arguments are taken by value, because a reference could dangle once the coroutine is
// suspended. With a call limit of 30 seconds the read timeout comes to 35000 ms, so the call's
// limit strikes first.
QCoro::Task<std::unique_ptr<Transport>> open_remote_transport(UserServerEntry entry, std::shared_ptr<HttpAuthorizer> authorizer) {
  RemoteEndpoint endpoint;
  endpoint.authorizer = std::move(authorizer);
  endpoint.type = entry.kind == UserServerEntry::Kind::Sse ? RemoteEndpoint::Type::Sse : RemoteEndpoint::Type::Http;
  endpoint.url = entry.url;
  endpoint.headers = entry.headers;
  // A read may wait as long as the call it belongs to (plus a margin): the call's own limit
  // is what ends a slow answer.
  endpoint.read_timeout = std::chrono::milliseconds(static_cast<long long>(entry.timeout_seconds * 1000) + 5000);
  co_return co_await connect_remote(std::move(endpoint));
}

// The order matters: rebuild_routes hands out names in it, so the added clients come before the
// user's servers. The result is a copy, and callers may change either list while they walk it.
std::vector<std::shared_ptr<MCPClient>> MCPRegistry::ordered_clients() const {
  std::vector<std::shared_ptr<MCPClient>> out;
  for (const auto& [name, client] : clients_) out.push_back(client);
  for (const auto& server : user_)
    if (server.client) out.push_back(server.client);
  return out;
}

void MCPRegistry::changed() {
  if (on_change) on_change();
}

// Kept as well as passed on, so that watch can give it to clients that join later.
void MCPRegistry::set_elicitation_handler(ElicitationHandler handler) {
  elicitation_handler_ = std::move(handler);
  for (const auto& client : ordered_clients()) client->set_elicitation_handler(elicitation_handler_);
}

// Ties a client's changes to the routing table. Whoever takes a client off the lists has to clear
// its callback, because that callback holds a plain `this`.
void MCPRegistry::watch(const std::shared_ptr<MCPClient>& client) {
  // A shared pointer in the client's own callback would keep the client alive for good. The plain
  // pointer is only compared, never followed.
  MCPClient* raw = client.get();
  if (elicitation_handler_) client->set_elicitation_handler(elicitation_handler_);
  client->on_change = [this, raw] {
    // A client that has been removed meanwhile changes nothing here.
    for (const auto& c : ordered_clients())
      if (c.get() == raw) {
        rebuild_routes();
        changed();
        return;
      }
  };
}

// Gives every tool a unique name in three passes (built-in, already offered, new) and then builds
// the lookup table. If "local" and a new server "web" both have "read", the first keeps "read" and
// the other becomes "web__read". An unset entry in `names` means not named yet, and each later
// pass skips those that are set.
void MCPRegistry::rebuild_routes() {
  const auto clients = ordered_clients();
  std::set<std::string> taken;
  std::vector<std::vector<std::optional<std::string>>> names(clients.size());
  // The built-in tools keep their names, whatever else is there.
  for (std::size_t c = 0; c < clients.size(); ++c) {
    // Sized before the name test below, because the later passes index the row of every client.
    names[c].resize(clients[c]->tools().size());
    if (clients[c]->name() != "local") continue;
    for (std::size_t t = 0; t < clients[c]->tools().size(); ++t) {
      const std::string& tool = clients[c]->tools()[t].name;
      // Should the built-in server list one name twice, the first takes it and the second is left
      // for the last pass.
      if (taken.insert(tool).second) names[c][t] = tool;
    }
  }
  // Then every name already offered to the model stays where it went.
  std::map<std::pair<std::string, std::string>, std::string> still_offered;
  for (std::size_t c = 0; c < clients.size(); ++c)
    for (std::size_t t = 0; t < clients[c]->tools().size(); ++t) {
      if (names[c][t]) continue;
      const auto key = std::make_pair(clients[c]->name(), clients[c]->tools()[t].name);
      const auto it = offered_.find(key);
      // An offered name that a built-in tool has since taken is not reused; the tool gets another
      // in the last pass.
      if (it == offered_.end() || taken.count(it->second)) continue;
      taken.insert(it->second);
      names[c][t] = it->second;
      still_offered.emplace(key, it->second);
    }
  // The rest in order: their own name when free, else SERVER__TOOL.
  for (std::size_t c = 0; c < clients.size(); ++c)
    for (std::size_t t = 0; t < clients[c]->tools().size(); ++t) {
      if (names[c][t]) continue;
      const std::string& tool = clients[c]->tools()[t].name;
      std::string name = fit_tool_name(tool);
      // The server's name goes in front only on a clash, and a number follows if that is taken
      // too: "search" on "web" becomes "web__search", then "web__search_2".
      if (taken.count(name)) name = unique_name(fit_tool_name(clients[c]->name() + "__" + tool), taken);
      taken.insert(name);
      names[c][t] = name;
    }
  for (const auto& [key, name] : offered_)
    if (!still_offered.count(key)) {
      // A tool that went away gives its name up.
      bool present = false;
      for (const auto& client : clients)
        if (client->name() == key.first)
          for (const auto& tool : client->tools()) present = present || tool.name == key.second;
      // The tool is still there but lost its name to another. The old claim is kept, so it can
      // return to that name once it is free, unless get_all_schemas has recorded a newer one by
      // then.
      if (present) still_offered.emplace(key, name);
    }
  offered_ = std::move(still_offered);

  // route_index_ holds positions in routes_, so the two are only ever refilled together. This
  // invalidates every pointer that find_route gave out. Each name is set by now, which makes the
  // dereferences below valid.
  routes_.clear();
  route_index_.clear();
  for (std::size_t c = 0; c < clients.size(); ++c)
    for (std::size_t t = 0; t < clients[c]->tools().size(); ++t) {
      route_index_[*names[c][t]] = routes_.size();
      routes_.push_back(Route{*names[c][t], clients[c], clients[c]->tools()[t].name});
    }
}

// The pointer leads into routes_ and ends with the next rebuild or close_all, so copy what is
// needed from it before a co_await.
const MCPRegistry::Route* MCPRegistry::find_route(const std::string& exposed) const {
  const auto it = route_index_.find(exposed);
  return it == route_index_.end() ? nullptr : &routes_[it->second];
}

// A client of the same name is replaced in place, which keeps its position in the naming order.
// The replaced client is not closed here, and the registry's on_change is not called.
void MCPRegistry::add_client(std::shared_ptr<MCPClient> client) {
  const std::string name = client->name();
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.first == name; });
  if (it != clients_.end()) {
    // The destructor clears the callbacks only of clients still listed, so one that leaves the
    // list has to lose its own now.
    it->second->on_change = nullptr;
    it->second = client;
  } else {
    clients_.emplace_back(name, client);
  }
  if (!roots_.empty()) client->set_roots(roots_);
  watch(client);
  rebuild_routes();
}

// Hands the client back without closing it; that is up to the caller. Null when there is none of
// that name. The user's own servers are not searched.
std::shared_ptr<MCPClient> MCPRegistry::remove_client(const std::string& name) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.first == name; });
  if (it == clients_.end()) return nullptr;
  auto client = it->second;
  client->on_change = nullptr;
  clients_.erase(it);
  rebuild_routes();
  return client;
}

// Lists the tools in the form of function definitions for the model. Although const, it records
// each name in offered_, which is what makes rebuild_routes keep the name later.
Json MCPRegistry::get_all_schemas() const {
  Json schemas = Json::array();
  for (const Route& route : routes_) {
    const ToolDescriptor* tool = nullptr;
    for (const auto& t : route.client->tools())
      if (t.name == route.tool) {
        tool = &t;
        break;
      }
    // The client's list can have changed since the routes were built; such a tool is neither shown
    // nor recorded as offered.
    if (!tool) continue;
    // From now on the model may call it by this name.
    offered_[std::make_pair(route.client->name(), route.tool)] = route.exposed;
    Json fn = Json::object();
    fn["name"] = route.exposed;
    fn["description"] = tool->description.value_or("");
    // A tool without a usable schema is shown as an object without properties, so "parameters" is
    // always present.
    if (tool->input_schema.is_object() && !tool->input_schema.empty()) {
      fn["parameters"] = tool->input_schema;
    } else {
      Json empty = Json::object();
      empty["type"] = "object";
      empty["properties"] = Json::object();
      fn["parameters"] = std::move(empty);
    }
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(fn);
    schemas.push_back(std::move(entry));
  }
  return schemas;
}

std::shared_ptr<MCPClient> MCPRegistry::get_server_for_tool(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  return r ? r->client : nullptr;
}

std::optional<std::string> MCPRegistry::original_tool_name(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  if (!r) return std::nullopt;
  return r->tool;
}

// Marks tools of other servers for the permission text: "search" from "my server" becomes
// "search@my_server". Built-in and unknown names come back unchanged.
std::string MCPRegistry::described_tool_name(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  if (!r || r->client->name() == "local") return tool_name;
  // Blanks would split the description where rules look for an argument.
  std::string server = r->client->name();
  for (char& c : server)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return tool_name + "@" + server;
}

// An unknown tool gives an empty object, so the caller need not test for one.
Json MCPRegistry::input_schema(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  if (r)
    for (const auto& t : r->client->tools())
      if (t.name == r->tool) return t.input_schema;
  return Json::object();
}

std::vector<std::string> MCPRegistry::list_tools() const {
  std::vector<std::string> names;
  for (const Route& r : routes_) names.push_back(r.exposed);
  return names;
}

bool MCPRegistry::has_tool(const std::string& name) const { return find_route(name) != nullptr; }

std::vector<std::shared_ptr<MCPClient>> MCPRegistry::clients() const { return ordered_clients(); }

bool MCPRegistry::is_builtin(const MCPClient& client) const {
  // The connection the registry holds as "local" over a child's pipes; the user's servers may
  // not take that name, and a remote server of the build configuration is no child of ours.
  if (client.name() != "local" || dynamic_cast<const RemoteMCPClient*>(&client)) return false;
  // Compared by pointer and only in clients_: an entry in user_ named "local" would still count as
  // another server, and its answers would be read by ResultReader.
  for (const auto& [name, c] : clients_)
    if (c.get() == &client) return true;
  return false;
}

// The pointer leads into the client's own tool list and must not be kept beyond a change of that
// list. Null for an unknown tool.
const ToolDescriptor* MCPRegistry::tool_descriptor(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  if (r)
    for (const auto& t : r->client->tools())
      if (t.name == r->tool) return &t;
  return nullptr;
}

std::filesystem::path MCPRegistry::attachments_folder() const { return attachments_ ? *attachments_ : attachments_dir(); }

bool MCPRegistry::is_builtin_tool(const std::string& tool_name) const {
  const Route* r = find_route(tool_name);
  return r && is_builtin(*r->client);
}

// Finds the client by the exposed name, calls the tool under the server's own name and reads the
// answer. A call that fails comes back as a SkillResult with success false and the reason in its
// error, not as an exception.
QCoro::Task<SkillResult> MCPRegistry::call_tool(std::string tool_name, Json arguments, CancelTokenPtr cancel,
                                                std::optional<std::string> expected_server,
                                                std::function<void(const ProgressUpdate&)> on_progress) {
  // The client is held by this frame: the registry may be closed while the call is in flight.
  const Route* route = find_route(tool_name);
  if (!route) co_return SkillResult(false, "", "Unknown tool: " + tool_name);
  // Copied out of the route before the first wait, because a rebuild during the call would leave
  // `route` dangling.
  std::shared_ptr<MCPClient> client = route->client;
  const std::string tool = route->tool;
  const ResultSource source = is_builtin(*client) ? ResultSource::BuiltIn : ResultSource::OtherServer;
  // A name can move to another server between the moment the caller settled on it and now. The
  // call is refused before anything is sent, so the arguments do not reach a server that was not
  // meant.
  if (expected_server && client->name() != *expected_server)
    co_return SkillResult(false, "", "MCP call failed: the tool '" + tool_name + "' now belongs to the server '" +
                                         client->name() + "', not '" + *expected_server + "'; it was not run");
  // Taken before the call: the registry itself may be gone when the answer comes.
  const MediaSaving saving{attachments_folder(), client->name(), tool};
  std::string failure;
  try {
    Json result = co_await client->call_tool(tool, std::move(arguments), std::move(cancel), std::move(on_progress));
    // Results without files are short work and are read right here; built-in answers save nothing
    // and never go to the pool.
    if (source == ResultSource::OtherServer && carries_files(result)) {
      // Decoding, hashing and writing up to many megabytes would hold the window: the pool does it.
      QFuture<SkillResult> future = QtConcurrent::run([result = std::move(result), saving]() -> SkillResult {
        // Caught inside the job, because an ordinary exception that crosses a QFuture arrives
        // wrapped and without its message.
        try {
          return parse_tool_result(result, ResultSource::OtherServer, &saving);
        } catch (const std::exception& e) {
          return SkillResult(false, "", std::string("MCP call failed: ") + e.what());
        }
      });
      SkillResult read = co_await future;
      co_return read;
    }
    co_return parse_tool_result(result, source, &saving);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Errors of a remote connection can quote its address or headers, so the text is filtered before
  // it reaches the model.
  co_return SkillResult(false, "", "MCP call failed: " + client->without_secrets(failure));
}

// ---- the user's own servers ----

MCPRegistry::UserServer* MCPRegistry::find_user(const std::string& name) {
  // The pointer leads into user_ and is lost when a reload replaces the list, which is why the
  // coroutines below look the server up again after waiting.
  for (auto& server : user_)
    if (server.entry.name == name) return &server;
  return nullptr;
}

// Clients that join later get the kept roots from add_client or start_user_server.
void MCPRegistry::set_roots(std::vector<RootFolder> roots) {
  roots_ = std::move(roots);
  for (const auto& client : ordered_clients()) client->set_roots(roots_);
}


// Leaves out the built-in server, servers not connected at the moment, and those that sent no
// instructions.
std::vector<ServerInstructions> MCPRegistry::server_instructions() const {
  std::vector<ServerInstructions> out;
  for (const auto& client : ordered_clients())
    if (!is_builtin(*client) && client->is_connected() && !client->instructions().empty())
      out.push_back(ServerInstructions{client->name(), client->instructions()});
  return out;
}

// Does nothing for a server that is running or switched off, so callers may call it freely. The
// caller rebuilds the routes. The authorizer is made at the first start and stays when the client
// is stopped, so switching a server off and on does not lose its sign-in.
void MCPRegistry::start_user_server(UserServer& server) {
  if (server.client || !server.enabled) return;
  if (server.entry.kind != UserServerEntry::Kind::Stdio && !server.authorizer) {
    OAuthOptions o;
    o.server_url = server.entry.url;
    // Without a client_id the entry names no client, and registration is left to the authorizer.
    if (server.entry.oauth && !server.entry.oauth->client_id.empty()) {
      OAuthClient client;
      client.client_id = server.entry.oauth->client_id;
      client.client_secret = server.entry.oauth->client_secret;
      // The named environment variable takes the place of a secret written in the file; if it is
      // not set, the secret is empty.
      if (!server.entry.oauth->client_secret_env.empty())
        client.client_secret = sstr(qEnvironmentVariable(server.entry.oauth->client_secret_env.c_str()));
      o.preregistered = client;
    }
    o.client_metadata_url = oauth_client_metadata_url;
    // One store for all servers, made at first need unless one was set beforehand.
    if (!oauth_store) oauth_store = std::make_shared<VaultOAuthStore>();
    o.store = oauth_store;
    // Nothing opens a browser unasked: a server that wants a sign-in waits for the user's.
    o.sign_in_on_challenge = false;
    server.authorizer = std::make_shared<OAuthAuthorizer>(std::move(o));
    // A token refreshed away or a sign-in needed mid-session shows on the page at once.
    server.authorizer->on_change = [this, alive = std::weak_ptr<char>(alive_)] {
      if (!alive.expired()) changed();
    };
  }
  server.client = make_user_client(server.entry, user_options_, server.log, server.authorizer);
  server.client->set_roots(roots_);
  // Watched before the start, because the coroutine runs at once up to its first wait and changes
  // made in that stretch would be missed.
  watch(server.client);
  start_detached(server.client, alive_);
}

// Detaches the client from the server and closes it in the background. The callback goes first, so
// closing does not report back. The routes still name the client until the caller runs
// rebuild_routes.
void MCPRegistry::stop_user_server(UserServer& server) {
  if (!server.client) return;
  auto client = std::move(server.client);
  server.client.reset();
  client->on_change = nullptr;
  close_detached(client);
}

// `is_enabled` gives the user's switch for a server, or nothing when it was never set. Both
// members must be in place before the reload, which reads them.
void MCPRegistry::set_user_servers(UserServersFile file, UserServerOptions options,
                                   std::function<std::optional<bool>(const std::string&)> is_enabled) {
  user_options_ = options;
  user_switch_ = std::move(is_enabled);
  reload_user_servers(std::move(file));
}

// Swaps in a new list while keeping the connections of entries that did not change. A changed
// entry starts over with a new client and authorizer but keeps its log.
void MCPRegistry::reload_user_servers(UserServersFile file) {
  for (const auto& problem : file.problems) std::cerr << "Warning: " << problem << std::endl;
  user_problems_ = std::move(file.problems);
  std::vector<UserServer> next;
  for (auto& entry : file.entries) {
    UserServer* old = find_user(entry.name);
    if (old && same_entry(old->entry, entry)) {
      next.push_back(std::move(*old));
      // A moved-from string may hold anything, so the name is cleared outright: a second entry of
      // the same name then cannot pick up the emptied record. Its client pointer is null after the
      // move, so the loop that stops old servers passes it by.
      old->entry.name.clear();  // taken
      continue;
    }
    UserServer server;
    server.entry = std::move(entry);
    if (old) server.log = old->log;
    const std::optional<bool> switched = user_switch_ ? user_switch_(server.entry.name) : std::nullopt;
    // Both have to agree: a server runs if the file does not disable it and the switch is on or
    // was never set.
    server.enabled = !server.entry.disabled && switched.value_or(true);
    next.push_back(std::move(server));
  }
  for (auto& old : user_)
    if (old.client) stop_user_server(old);
  user_ = std::move(next);
  // Started only after user_ has been replaced, since a client's callback looks for the client in
  // that list and ignores one it does not find.
  for (auto& server : user_) start_user_server(server);
  rebuild_routes();
  changed();
}

// Takes a snapshot for display; nothing in it changes afterwards, except the log, if that is
// shared.
std::vector<ToolServerInfo> MCPRegistry::user_servers() const {
  std::vector<ToolServerInfo> out;
  for (const auto& server : user_) {
    ToolServerInfo info;
    info.name = server.entry.name;
    info.kind = server.entry.kind;
    info.enabled = server.enabled;
    info.disabled_in_file = server.entry.disabled;
    info.log = server.log;
    if (server.authorizer) {
      info.signed_in = server.authorizer->signed_in();
      // A server can have asked for a sign-in earlier and hold a token by now; the token decides.
      info.sign_in_needed = server.authorizer->sign_in_needed() && !info.signed_in;
      info.signing_in = server.agent != nullptr;
      // This exact text means that a sign-in is wanted, which sign_in_needed already shows, so it
      // is not repeated as an error. The wording has to match the one the authorizer sets.
      info.sign_in_error = server.authorizer->last_error() == "Sign in needed" ? std::string() : server.authorizer->last_error();
      info.needs_client_id = server.authorizer->needs_client_id();
    }
    if (server.client) {
      info.state = server.client->state();
      info.reason = server.client->state_reason();
      info.listed = server.client->listed_tools();
      info.unsupported = server.client->unsupported_tools();
      info.listing_cut = server.client->listing_cut();
      info.restart_wait = server.client->start_wait();
      for (const Route& r : routes_) info.tools += r.client == server.client ? 1 : 0;
    } else {
      info.state = ServerState::Stopped;
      info.reason = server.entry.disabled ? "disabled in the file" : "switched off";
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Switches a server for this run. An unchanged state returns early, so a repeated "on" does not
// disturb a running connection.
void MCPRegistry::set_user_server_enabled(const std::string& name, bool enabled) {
  UserServer* server = find_user(name);
  if (!server || server->enabled == enabled) return;
  server->enabled = enabled;
  if (enabled) {
    // A server the file turns off is turned on by the switch too: the switch is the later word.
    server->entry.disabled = false;
    start_user_server(*server);
  } else {
    stop_user_server(*server);
  }
  rebuild_routes();
  changed();
}

namespace {
// Turns the outcome into text, where an empty string means success, so the caller handles both
// ways in one place after the wait.
QCoro::Task<std::string> run_sign_in(std::shared_ptr<OAuthAuthorizer> authorizer) {
  std::string failure;
  try {
    co_await authorizer->sign_in();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}
}  // namespace

// Runs a sign-in in the background. The agent stored on the server marks it as under way: a second
// request is ignored until it is reset, and user_servers shows "signing in" from it.
void MCPRegistry::sign_in_user_server(const std::string& name) {
  UserServer* server = find_user(name);
  if (!server || !server->authorizer || server->agent) return;
  std::shared_ptr<OAuthUserAgent> agent = oauth_user_agent ? oauth_user_agent() : std::make_shared<LoopbackUserAgent>();
  server->agent = agent;
  server->authorizer->set_user_agent(agent);
  changed();
  // The lambda is gone at the end of this statement while its coroutine runs on, so it captures
  // nothing: what it needs comes as parameters, which are copied into the frame.
  [](MCPRegistry* self, std::string name, std::shared_ptr<OAuthAuthorizer> authorizer,
     std::weak_ptr<char> alive) -> QCoro::Task<void> {
    const std::string failure = co_await run_sign_in(authorizer);
    if (alive.expired()) co_return;
    UserServer* server = self->find_user(name);
    // The server may have been removed during the wait, or replaced by an edited entry with a new
    // authorizer. This sign-in then no longer concerns it.
    if (!server || server->authorizer != authorizer) co_return;
    server->agent.reset();
    if (!failure.empty()) std::cerr << "Warning: signing in to the tool server '" << name << "' failed: " << failure << std::endl;
    // Connects again so that the new token is used; restart_user_server reports the change itself,
    // so only the failure needs changed().
    if (failure.empty()) self->restart_user_server(name);
    else self->changed();
  }(this, name, server->authorizer, alive_);
}

// Only the loopback agent can be cancelled. The agent is not reset here: authorize throws, and the
// coroutine of sign_in_user_server then clears it and reports.
void MCPRegistry::cancel_sign_in(const std::string& name) {
  UserServer* server = find_user(name);
  if (!server || !server->agent) return;
  if (auto* loopback = dynamic_cast<LoopbackUserAgent*>(server->agent.get())) loopback->cancel();
}

void MCPRegistry::sign_out_user_server(const std::string& name) {
  UserServer* server = find_user(name);
  if (!server || !server->authorizer) return;
  [](MCPRegistry* self, std::string name, std::shared_ptr<OAuthAuthorizer> authorizer,
     std::weak_ptr<char> alive) -> QCoro::Task<void> {
    // The connection stays up while the tokens are being forgotten. The same checks as after a
    // sign-in follow, before the server is touched.
    co_await authorizer->sign_out();
    if (alive.expired()) co_return;
    UserServer* server = self->find_user(name);
    if (!server || server->authorizer != authorizer) co_return;
    // Its tools go with its connection: a new one is asked, and now says it needs a sign-in.
    self->stop_user_server(*server);
    self->start_user_server(*server);
    self->rebuild_routes();
    self->changed();
  }(this, name, server->authorizer, alive_);
}

// For a server without a client this also switches it on, even against the file. A running one
// restarts in the background, and its callback rebuilds the routes again when its tools change.
void MCPRegistry::restart_user_server(const std::string& name) {
  UserServer* server = find_user(name);
  if (!server) return;
  if (!server->client) {
    server->enabled = true;
    server->entry.disabled = false;
    start_user_server(*server);
  } else {
    restart_detached(server->client, alive_);
  }
  rebuild_routes();
  changed();
}

// Empties the tables first and then waits for the clients to close, so no new call finds a route
// meanwhile. A call in flight holds its client itself.
QCoro::Task<void> MCPRegistry::close_all() {
  auto clients = ordered_clients();
  for (const auto& client : clients) client->on_change = nullptr;
  clients_.clear();
  for (auto& server : user_) server.client.reset();
  routes_.clear();
  route_index_.clear();
  offered_.clear();
  // All at once: each may take a moment to end, and the window's close has a limit.
  std::vector<QCoro::Task<void>> closing;
  for (auto& client : clients) closing.push_back(close_detached(client));
  // The tasks are all running by now, so waiting for them one after another takes about as long as
  // the slowest.
  for (auto& task : closing) co_await std::move(task);
}

// Starts this program again as the built-in tool server and then connects the remote servers one
// by one. If the built-in one fails, the exception goes to the caller and there is no registry; a
// remote that fails costs only a warning.
QCoro::Task<std::unique_ptr<MCPRegistry>> create_local_registry(std::optional<std::string> program,
                                                                 std::optional<std::vector<MCPServerConfig>> remote_servers) {
  auto registry = std::make_unique<MCPRegistry>();
  auto local = std::make_shared<MCPClient>("local");

  std::map<std::string, std::string> env;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& key : system.keys()) env[sstr(key)] = sstr(system.value(key));
  // The key stays out of the child's environment, which the commands it runs could read
  // in /proc as long as it lives: it goes through a pipe.
  env.erase("API_KEY");
  env.erase(settings::API_KEY_FD_VARIABLE);
  // Stays unset when no key is configured, and on Windows, where the key is handed over in the
  // environment.
  std::optional<HandedSecret> key;
#ifdef Q_OS_WIN
  env["API_KEY"] = settings::API_KEY();
#else
  if (!settings::API_KEY().empty()) key = HandedSecret{settings::API_KEY_FD_VARIABLE, settings::API_KEY()};
#endif

  const std::string exe = program ? *program : sstr(QCoreApplication::applicationFilePath());
  std::vector<std::string> args = {"--mcp-server"};
  co_await local->connect_stdio(exe, std::move(args), std::move(env), std::move(key));
  // Added first, so it leads the order. Its name "local" is what rebuild_routes and is_builtin
  // look for.
  registry->add_client(local);

  // An empty list given by the caller means no remote servers; only a missing one falls back to
  // the build configuration.
  const std::vector<MCPServerConfig> remotes = remote_servers ? *remote_servers : settings::get_build_config().mcp_servers;
  for (const auto& server : remotes) {
    if (!server.enabled) continue;
    std::optional<std::string> failure;
    try {
      auto client = co_await connect_remote_server(server.name, server.url);
      registry->add_client(client);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure)
      std::cerr << "Warning: Failed to connect to remote MCP server '" << server.name << "' at " << shown_address(server.url) << ": "
                << without_secrets(*failure, server.url) << std::endl;
  }
  co_return registry;
}

}  // namespace korvex
