/*
 * Builds the records that make up a conversation and answers simple questions about their parts.
 * The factories set the role or type and the fields of that kind and leave the other optional
 * fields unset, which Message::to_wire relies on when it decides which keys to write. The views
 * are worked out from content_parts on each call. The last method lets a client without streaming
 * serve live requests through complete().
 */
#include "llm/message.h"

// Constructors and views. The wire forms live in message_wire.cpp.

namespace korvex {

ContentPart ContentPart::from_text(std::string text) {
  ContentPart p;
  p.type = "text";
  p.text = std::move(text);
  return p;
}

ContentPart ContentPart::from_image_path(std::string path, std::string mime_type) {
  ContentPart p;
  p.type = "image";
  p.image_path = std::move(path);
  p.mime_type = std::move(mime_type);
  return p;
}

// Encodes at once, so that to_wire can put image_data into a data URL unchanged: the three bytes
// "abc" are kept as "YWJj".
ContentPart ContentPart::from_image_data(const std::string& raw_bytes, std::string mime_type) {
  ContentPart p;
  p.type = "image";
  p.image_data = QByteArray::fromStdString(raw_bytes).toBase64().toStdString();
  p.mime_type = std::move(mime_type);
  return p;
}

ContentPart ContentPart::from_file(std::string path, std::optional<std::string> name) {
  ContentPart p;
  p.type = "file";
  if (!name) {
    // Both separators count, so "C:\docs\a.txt" and "/docs/a.txt" give "a.txt"; without one the
    // whole path is the name. This must run before path is moved below.
    const auto slash = path.find_last_of("/\\");
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  p.file_path = std::move(path);
  p.file_name = std::move(name);
  return p;
}

namespace {
std::string join_texts(const std::vector<ContentPart>& parts) {
  std::string out;
  // Nothing is put between the texts: "ab" and "cd" give "abcd".
  for (const auto& p : parts)
    if (p.type == "text" && p.text) out += *p.text;
  return out;
}
}  // namespace

// Once parts holds an image or a file, to_wire sends the parts and leaves content out, so text for
// the model must then be among the parts.
Message Message::user(std::optional<std::string> content, std::vector<ContentPart> parts) {
  Message m;
  m.role = "user";
  m.content = std::move(content);
  m.content_parts = std::move(parts);
  return m;
}

Message Message::user_rich(std::vector<ContentPart> parts) {
  Message m;
  m.role = "user";
  // The join is taken before parts is moved; without any text, content stays unset instead of
  // becoming an empty string.
  std::string joined = join_texts(parts);
  if (!joined.empty()) m.content = std::move(joined);
  m.content_parts = std::move(parts);
  return m;
}

Message Message::assistant(std::optional<std::string> content, std::vector<ToolCall> tool_calls,
                           std::optional<std::string> reasoning_content) {
  Message m;
  m.role = "assistant";
  m.content = std::move(content);
  m.tool_calls = std::move(tool_calls);
  m.reasoning_content = std::move(reasoning_content);
  return m;
}

Message Message::system(std::string content) {
  Message m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

Message Message::tool_result(std::string tool_call_id, std::string name, std::string content) {
  Message m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(name);
  return m;
}

bool Message::has_rich_content() const {
  for (const auto& p : content_parts)
    if (p.type != "text") return true;
  return false;
}

std::string Message::text_content() const {
  // One source is used, not both: user_rich has already copied the part texts into content, so
  // adding them again would double them.
  if (content && !content->empty()) return *content;
  return join_texts(content_parts);
}

std::vector<ContentPart> Message::images() const {
  std::vector<ContentPart> out;
  for (const auto& p : content_parts)
    if (p.type == "image") out.push_back(p);
  return out;
}

std::vector<ContentPart> Message::files() const {
  std::vector<ContentPart> out;
  for (const auto& p : content_parts)
    if (p.type == "file") out.push_back(p);
  return out;
}

QCoro::Task<Completion> BaseLLMClient::complete_live(std::vector<Message> messages, std::optional<Json> tools,
                                                     std::optional<Json> extra_params, CancelTokenPtr cancel,
                                                     LiveReplySink) {
  // The sink has no name because it is not called here; the caller sees the reply only when
  // complete() has finished.
  co_return co_await complete(std::move(messages), std::move(tools), std::move(extra_params), std::move(cancel));
}

}  // namespace korvex
