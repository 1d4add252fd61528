#pragma once
// The chat-completions client: one POST per call, bounded retries on network and server
// errors, the reply turned into an assistant Message with tool calls and usage. complete()
// asks for the whole reply at once; complete_live() asks for it as an event stream and shows
// its readable part while it arrives.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <QPointer>

#include "common/cancel.h"
#include "common/json.h"
#include "llm/json_repair.h"
#include "llm/message.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace korvex {

// A failed request. `retryable` marks the failures that another attempt may cure (time-outs,
// connection and protocol trouble, statuses of 500 and above). `status` is the HTTP status,
// or 0 when the service never answered.
class LLMError : public std::runtime_error {
 public:
  LLMError(const std::string& message, bool retryable, int status = 0)
      : std::runtime_error(message), retryable_(retryable), status_(status) {}
  bool retryable() const { return retryable_; }
  int status() const { return status_; }

 private:
  bool retryable_;
  int status_;
};

class LLMClient : public BaseLLMClient {
 public:
  // Throws std::invalid_argument("API key is required") for an empty or blank key.
  LLMClient(std::string api_key, std::string base_url, std::string model = "glm-5", bool debug_llm_calls = false,
            double timeout = 60.0, int retries = 0);
  ~LLMClient() override;
  LLMClient(const LLMClient&) = delete;
  LLMClient& operator=(const LLMClient&) = delete;

  QCoro::Task<Completion> complete(std::vector<Message> messages, std::optional<Json> tools = std::nullopt,
                                   std::optional<Json> extra_params = std::nullopt,
                                   CancelTokenPtr cancel = nullptr) override;
  // "stream": true with the usage asked for. The result is the message complete() would give for
  // the same reply; a service that answers with a whole JSON body is taken as it is. A stream
  // that ends before its reply is finished is a failed attempt (and tried again like one).
  QCoro::Task<Completion> complete_live(std::vector<Message> messages, std::optional<Json> tools,
                                        std::optional<Json> extra_params, CancelTokenPtr cancel,
                                        LiveReplySink live) override;

  // Bounds of a streamed reply: one event's data, and the whole of what the service sends.
  static constexpr std::size_t MAX_STREAM_EVENT_BYTES = 4 << 20;
  static constexpr std::size_t MAX_STREAM_BYTES = 64 << 20;

  // Closes the connection pool. Calls in flight, and calls waiting to try again, fail at once
  // and send nothing more; a complete() started later opens a new pool.
  void close();

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  bool debug_llm_calls() const { return debug_llm_calls_; }
  // Whether whole request and reply bodies are printed too: they carry files, command output
  // and everything else the conversation holds, and standard output of a desktop session ends
  // in the system journal, so only when the user asks (LLM_BODIES_VARIABLE=1 when the client
  // is made) and the timing lines are on.
  bool prints_bodies() const { return print_bodies_; }
  static constexpr const char* LLM_BODIES_VARIABLE = "KORVEX_DEBUG_LLM";
  double timeout() const { return timeout_; }
  int retries() const { return retries_; }

  // The request body exactly as complete() sends it.
  Json build_body(const std::vector<Message>& messages, const std::optional<Json>& tools,
                  const std::optional<Json>& extra_params, bool stream = false) const;
  // Turns a reply body into the assistant message and usage; throws LLMError (not retryable).
  static Completion parse_reply(const Json& body);

  // The unit of the retry waits (1, 2, 4... of it). Tests shorten it; the product never does.
  void _set_retry_unit(std::chrono::milliseconds unit) { retry_unit_ = unit; }

 private:
  QNetworkAccessManager* network();
  QCoro::Task<Completion> request(std::string body, CancelTokenPtr cancel, bool streamed, LiveReplySink live);
  QCoro::Task<Json> attempt(std::string body, CancelTokenPtr cancel, CancelTokenPtr closed);
  QCoro::Task<Json> attempt_streamed(std::string body, CancelTokenPtr cancel, CancelTokenPtr closed,
                                     LiveReplySink live);
  QNetworkRequest chat_request() const;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  bool debug_llm_calls_;
  bool print_bodies_;
  double timeout_;
  int retries_;
  std::chrono::milliseconds retry_unit_{1000};
  QNetworkAccessManager* network_ = nullptr;
  // Fired by close() for every call started before it; each close() makes a new one.
  CancelTokenPtr closed_ = make_cancel_token();
};

// Checks a key against the service's account endpoint. Gives ("ok", the account object),
// ("invalid_key", nothing) for 401/403, or ("server_unavailable", nothing) for anything else.
// Never throws for network trouble; a fired token ends it with korvex::Cancelled.
QCoro::Task<std::pair<std::string, std::optional<Json>>> validate_api_key(std::string api_key, std::string base_url,
                                                                          CancelTokenPtr cancel = nullptr);

}  // namespace korvex
