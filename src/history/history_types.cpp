/*
 * Turns conversation entries into stored JSON and back, and derives from them the model's context,
 * a title and the text to search. Writing and reading mirror each other: an absent optional or an
 * empty list leaves no key, and a missing key reads back as absent or empty. Reading is all or
 * nothing, so one member of the wrong type rejects the whole message. No state is kept between
 * calls.
 */
#include "history/history_types.h"

#include "common/json_text.h"
#include "common/text.h"

namespace korvex::history {
namespace {

// An empty string is still written, so it stays distinct from an absent value.
void put(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The result says whether the record is well formed, not whether the key was there: a missing key
// gives true and leaves value untouched, while a non-string, JSON null included, gives false.
bool take(const Json& in, const char* key, std::optional<std::string>& value) {
  const auto it = in.find(key);
  if (it == in.end()) return true;
  if (!it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

}  // namespace

const char* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Message: return "message";
    case EntryKind::Summary: return "summary";
    case EntryKind::Divider: return "divider";
    case EntryKind::TranscriptOnly: return "transcript";
  }
  // Reached only by a value outside the enumerators.
  return "message";
}

std::optional<EntryKind> kind_from_name(std::string_view name) {
  // A new kind must be added to this list too, or its stored name reads back as nullopt.
  for (EntryKind k : {EntryKind::Message, EntryKind::Summary, EntryKind::Divider, EntryKind::TranscriptOnly})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

std::vector<Message> context_messages(const std::vector<Entry>& entries) {
  std::size_t start = 0;
  // Runs to the end so that the last divider wins: Message, Divider, Summary, Message gives start
  // = 2 and returns the last two. A divider at the very end leaves nothing.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].kind == EntryKind::Divider) start = i + 1;
  std::vector<Message> out;
  for (std::size_t i = start; i < entries.size(); ++i)
    if (entries[i].kind == EntryKind::Message || entries[i].kind == EntryKind::Summary)
      out.push_back(entries[i].message);
  return out;
}

std::string title_for(const Message& first_user_message) {
  const std::string text = first_user_message.text_content();
  std::size_t pos = 0;
  // For "\nHi" the first pass sees an empty line and moves pos to 1, the second finds "Hi".
  // Without a further newline, end is the text size, so pos passes it and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(std::string_view(text).substr(pos, end - pos));
    if (!line.empty()) return char_left(sanitize_utf8(line), TITLE_MAX_CHARS);
    pos = end + 1;
  }
  for (const auto& part : first_user_message.content_parts) {
    if (part.file_name && !trim(*part.file_name).empty()) return char_left(sanitize_utf8(trim(*part.file_name)), TITLE_MAX_CHARS);
    // When file_path is set but yields no name, image_path of the same part is not tried; the next
    // part is.
    const auto& path = part.file_path ? part.file_path : part.image_path;
    if (path) {
      // Both separators count, whatever the platform; a path ending in one gives an empty name and
      // is passed over.
      const std::size_t slash = path->find_last_of("/\\");
      const std::string name = trim(slash == std::string::npos ? *path : path->substr(slash + 1));
      if (!name.empty()) return char_left(sanitize_utf8(name), TITLE_MAX_CHARS);
    }
  }
  return {};
}

Json message_to_record(const Message& m) {
  Json out = Json::object();
  out["role"] = m.role;
  put(out, "content", m.content);
  if (!m.content_parts.empty()) {
    Json parts = Json::array();
    for (const auto& p : m.content_parts) {
      Json part = Json::object();
      part["type"] = p.type;
      put(part, "text", p.text);
      // A picture with a file is kept by its path: the bytes are read again when it is sent.
      if (!p.image_path) put(part, "image_data", p.image_data);
      put(part, "image_path", p.image_path);
      put(part, "mime_type", p.mime_type);
      put(part, "file_path", p.file_path);
      put(part, "file_name", p.file_name);
      parts.push_back(std::move(part));
    }
    out["content_parts"] = std::move(parts);
  }
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(Json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    out["tool_calls"] = std::move(calls);
  }
  put(out, "tool_call_id", m.tool_call_id);
  put(out, "name", m.name);
  put(out, "reasoning_content", m.reasoning_content);
  return out;
}

std::optional<Message> message_from_record(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  Message m;
  const auto role = in.find("role");
  if (role == in.end() || !role->is_string()) return std::nullopt;
  m.role = role->get<std::string>();
  if (!take(in, "content", m.content) || !take(in, "tool_call_id", m.tool_call_id) || !take(in, "name", m.name) ||
      !take(in, "reasoning_content", m.reasoning_content))
    return std::nullopt;
  if (const auto parts = in.find("content_parts"); parts != in.end()) {
    if (!parts->is_array()) return std::nullopt;
    for (const auto& p : *parts) {
      // The contains check must come first, since indexing a const Json with a missing key is
      // undefined.
      if (!p.is_object() || !p.contains("type") || !p["type"].is_string()) return std::nullopt;
      ContentPart part;
      part.type = p["type"].get<std::string>();
      if (!take(p, "text", part.text) || !take(p, "image_data", part.image_data) || !take(p, "image_path", part.image_path) ||
          !take(p, "mime_type", part.mime_type) || !take(p, "file_path", part.file_path) || !take(p, "file_name", part.file_name))
        return std::nullopt;
      m.content_parts.push_back(std::move(part));
    }
  }
  if (const auto calls = in.find("tool_calls"); calls != in.end()) {
    if (!calls->is_array()) return std::nullopt;
    for (const auto& c : *calls) {
      if (!c.is_object() || !c.contains("id") || !c["id"].is_string() || !c.contains("name") || !c["name"].is_string())
        return std::nullopt;
      ToolCall call;
      call.id = c["id"].get<std::string>();
      call.name = c["name"].get<std::string>();
      // Arguments may be missing or of any JSON type; they are taken over unchecked.
      if (c.contains("arguments")) call.arguments = c["arguments"];
      m.tool_calls.push_back(std::move(call));
    }
  }
  return m;
}

std::string searchable_text(const Message& m) {
  std::string out = m.text_content();
  for (const auto& c : m.tool_calls) {
    if (!out.empty()) out += '\n';
    out += c.name;
    out += ' ';
    // String arguments go in without JSON quotes: text "Hi" and a call "run" with "ls" give "Hi",
    // a newline, then "run ls".
    out += c.arguments.is_string() ? c.arguments.get<std::string>() : to_json_line(c.arguments);
  }
  return out;
}

}  // namespace korvex::history
