#include <QFile>

#include "common/files.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "llm/message.h"

namespace korvex {
namespace {

Json text_element(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json image_element(const std::string& mime, const std::string& base64) {
  const std::string media = mime.empty() ? "image/png" : mime;
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:" + media + ";base64," + base64}}}};
}

}  // namespace

Json ContentPart::to_wire() const {
  if (type == "text") return text_element(text.value_or(""));
  if (type == "image") {
    const std::string mime = mime_type.value_or("");
    if (image_data && !image_data->empty()) return image_element(mime, *image_data);
    if (image_path && !image_path->empty()) {
      // Read at send time: the file may have changed or gone since it was attached.
      // Only a regular file: a FIFO or device would hold the window or never end.
      const OpenedFile opened = open_regular_file(path_from_text(*image_path), "rb");
      if (!opened.file) return text_element("[Image not found: " + *image_path + "]");
      QFile f;
      const bool ok = f.open(opened.file, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
      if (!ok) std::fclose(opened.file);
      return ok ? image_element(mime, f.readAll().toBase64().toStdString())
                : text_element("[Image not found: " + *image_path + "]");
    }
    return text_element("[Image: no data]");
  }
  if (type == "file") return text_element("[File: " + (file_name ? *file_name : file_path.value_or("")) + "]");
  return text_element("");
}

Json ToolCall::to_wire() const {
  Json fn = Json::object();
  fn["name"] = name;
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
