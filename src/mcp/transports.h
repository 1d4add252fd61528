#pragma once
// The two ways we reach a tool server: a child process's pipes, and HTTP with Server-Sent Events.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include "mcp/jsonrpc.h"
#include "mcp/sse_reader.h"

class QProcess;
class QNetworkAccessManager;
class QNetworkReply;

namespace korvex {

// A secret for the child that must stay out of its environment: it reads it from an
// inherited pipe whose descriptor number the variable holds (common/secret_pipe).
struct HandedSecret {
  std::string fd_variable;
  std::string value;
};

// One JSON object per line on the child's stdin/stdout; the child's stderr goes to ours.
class StdioTransport : public Transport {
 public:
  // Throws McpError when the program cannot be started.
  static QCoro::Task<std::unique_ptr<StdioTransport>> start(std::string command, std::vector<std::string> args,
                                                            std::optional<std::map<std::string, std::string>> env,
                                                            std::optional<HandedSecret> secret = std::nullopt);
  ~StdioTransport() override;

  QCoro::Task<void> send(Json message) override;
  QCoro::Task<void> close() override;
  qint64 process_id() const;

 private:
  StdioTransport();
  void read_output();
  void take_line(std::string_view line);
  void handle_finished(int code, bool crashed);

  std::unique_ptr<QObject> scope_;  // context of every connection; destroyed first
  QProcess* process_ = nullptr;
  LineFramer framer_;
  bool closing_ = false;
  bool finished_ = false;
  std::string exit_reason_;
};

// GET the event stream, wait for the "endpoint" event, POST every message there; the server's
// messages arrive as "message" events on the stream.
class SseTransport : public Transport {
 public:
  // Throws McpError when the stream cannot be opened or announces no usable endpoint in time.
  static QCoro::Task<std::unique_ptr<SseTransport>> open(std::string url, std::chrono::milliseconds connect_timeout);
  ~SseTransport() override;

  QCoro::Task<void> send(Json message) override;
  QCoro::Task<void> close() override;

 private:
  SseTransport();
  void read_stream();
  void take_event(SseEvent event);
  void stream_ended();

  std::unique_ptr<QObject> scope_;
  QNetworkAccessManager* network_ = nullptr;
  QNetworkReply* stream_ = nullptr;
  QUrl url_;
  QUrl endpoint_;
  std::string setup_error_;  // why the stream failed before the endpoint came
  SseEventReader events_;
  bool closing_ = false;
  bool ended_ = false;
  std::function<void()> on_endpoint_;
};

}  // namespace korvex
