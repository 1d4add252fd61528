/*
 * Turns messages, their parts and their tool calls into the JSON of a chat-completions request.
 * Message::to_wire drives the work, calling the to_wire of each part and call and leaving out keys
 * whose fields are unset. An image that cannot be sent becomes a bracketed text note in its place,
 * so the rest of the message still goes out.
 */
#include <QByteArray>

#include "common/files.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "llm/message.h"

namespace korvex {
namespace {

Json text_element(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json image_element(const std::string& mime, const std::string& base64) {
  // With no type given, the bytes "abc" become "data:image/png;base64,YWJj".
  const std::string media = mime.empty() ? "image/png" : mime;
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:" + media + ";base64," + base64}}}};
}

}  // namespace

Json ContentPart::to_wire() const {
  if (type == "text") return text_element(text.value_or(""));
  if (type == "image") {
    const std::string mime = mime_type.value_or("");
    // Bytes held in memory win over a path, and then no file is read.
    if (image_data && !image_data->empty()) return image_element(mime, *image_data);
    if (image_path && !image_path->empty()) {
      // Read at send time: the file may have changed or gone since it was attached.
      // Only a regular file, and only up to the limit: a FIFO or device would hold the window
      // or never end, and a huge file would take its memory.
      const FileBytes read = read_file_bounded(path_from_text(*image_path), MAX_PICTURE_BYTES);
      if (read.too_large) return text_element("[Image too large: " + *image_path + "]");
      if (read.error || read.special) return text_element("[Image not found: " + *image_path + "]");
      // fromRawData does not copy, so read must stay alive until toBase64 has made its own buffer.
      const QByteArray bytes = QByteArray::fromRawData(read.bytes.data(), static_cast<qsizetype>(read.bytes.size()));
      return image_element(mime, bytes.toBase64().toStdString());
    }
    return text_element("[Image: no data]");
  }
  // Only the name goes out, or the path when there is no name; the file is not opened.
  if (type == "file") return text_element("[File: " + (file_name ? *file_name : file_path.value_or("")) + "]");
  return text_element("");
}

Json ToolCall::to_wire() const {
  Json fn = Json::object();
  fn["name"] = name;
  // The protocol wants arguments as a string of JSON text, not a nested object; null arguments are
  // sent as "{}".
  fn["arguments"] = to_json_line(arguments.is_null() ? Json::object() : arguments);
  Json out = Json::object();
  out["id"] = id;
  out["type"] = "function";
  out["function"] = std::move(fn);
  return out;
}

Json Message::to_wire() const {
  Json out = Json::object();
  out["role"] = role;
  // The array form is used only when some part is not text. Otherwise content goes out as a plain
  // string, and the key is absent when content is unset.
  if (!content_parts.empty() && has_rich_content()) {
    Json arr = Json::array();
    for (const auto& p : content_parts) arr.push_back(p.to_wire());
    out["content"] = std::move(arr);
  } else if (content) {
    out["content"] = *content;
  }
  if (!tool_calls.empty()) {
    Json arr = Json::array();
    for (const auto& c : tool_calls) arr.push_back(c.to_wire());
    out["tool_calls"] = std::move(arr);
  }
  if (tool_call_id) out["tool_call_id"] = *tool_call_id;
  if (name) out["name"] = *name;
  if (reasoning_content) out["reasoning_content"] = *reasoning_content;
  return out;
}

}  // namespace korvex
