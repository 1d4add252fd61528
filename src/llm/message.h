#pragma once
// The message records of every exchange with a model, and the abstract model client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"

namespace korvex {

struct ContentPart {
  std::string type;  // "text", "image" or "file"
  std::optional<std::string> text;
  std::optional<std::string> image_data;  // standard Base64
  std::optional<std::string> image_path;
  std::optional<std::string> mime_type;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;

  static ContentPart from_text(std::string text);
  static ContentPart from_image_path(std::string path, std::string mime_type = "image/png");
  static ContentPart from_image_data(const std::string& raw_bytes, std::string mime_type = "image/png");
  static ContentPart from_file(std::string path, std::optional<std::string> name = std::nullopt);

  // Element of a "content" array; image files are read now.
  Json to_wire() const;
};

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();

  Json to_wire() const;
};

struct TokenUsage {
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  long long total() const { return prompt_tokens + completion_tokens; }
};

struct Message {
  std::string role;
  std::optional<std::string> content;
  std::vector<ContentPart> content_parts;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::string> reasoning_content;

  static Message user(std::optional<std::string> content, std::vector<ContentPart> parts = {});
  static Message user_rich(std::vector<ContentPart> parts);
  static Message assistant(std::optional<std::string> content = std::nullopt, std::vector<ToolCall> tool_calls = {},
                           std::optional<std::string> reasoning_content = std::nullopt);
  static Message system(std::string content);
  static Message tool_result(std::string tool_call_id, std::string name, std::string content);

  bool has_rich_content() const;
  std::string text_content() const;
  std::vector<ContentPart> images() const;
  std::vector<ContentPart> files() const;

  Json to_wire() const;
};

struct Completion {
  Message message;
  std::optional<TokenUsage> usage;
};

// A reply while it arrives, as far as the user may read it: the plain text of the answer, or the
// text of each `message` call once the reply has one (the plain text is not shown beside those).
// The client updates one such record in place and hands it over after every change.
struct LiveReply {
  std::vector<std::string> texts;
};
using LiveReplySink = std::function<void(const std::shared_ptr<const LiveReply>&)>;

// Every caller of a model goes through this one operation. Arguments are taken by value:
// the coroutine outlives the caller's expression.
class BaseLLMClient {
 public:
  virtual ~BaseLLMClient() = default;
  // Throws on failure (after the client's own retries). A fired token aborts the request
  // in flight and the call throws korvex::Cancelled.
  virtual QCoro::Task<Completion> complete(std::vector<Message> messages, std::optional<Json> tools = std::nullopt,
                                           std::optional<Json> extra_params = std::nullopt,
                                           CancelTokenPtr cancel = nullptr) = 0;
  // The same reply, streamed where the client can: `live` sees its readable part as it is
  // written (a new record for each attempt), and the result is what complete() gives. A client
  // that cannot stream answers through complete() and shows nothing early.
  virtual QCoro::Task<Completion> complete_live(std::vector<Message> messages, std::optional<Json> tools,
                                                std::optional<Json> extra_params, CancelTokenPtr cancel,
                                                LiveReplySink live);
};

}  // namespace korvex
