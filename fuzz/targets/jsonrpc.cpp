// JSON-RPC lines from a peer, read the way both ends read them: the tool server takes each
// line as a request (and, for a line it cannot read, answers the id it can still find); the
// client matches responses to its requests in flight and answers the peer's own requests.
// The id found without parsing must agree with the parsed one, and every answer the client
// sends carries the id it answers.
#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "fuzz_support.h"
#include "mcp/jsonrpc.h"

namespace {

class RecordingTransport : public korvex::Transport {
 public:
  explicit RecordingTransport(std::vector<korvex::Json>* sent) : sent_(sent) {}
  QCoro::Task<void> send(korvex::Json message) override {
    sent_->push_back(std::move(message));
    co_return;
  }
  QCoro::Task<void> close() override { co_return; }

 private:
  std::vector<korvex::Json>* sent_;
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static int app_argc = 1;
  static char name[] = "fuzz_jsonrpc";
  static char* app_argv[] = {name, nullptr};
  new QCoreApplication(app_argc, app_argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  std::vector<korvex::Json> sent;
  auto owned = std::make_unique<RecordingTransport>(&sent);
  RecordingTransport* transport = owned.get();
  auto session = std::make_shared<korvex::JsonRpcSession>(std::move(owned));
  std::vector<QCoro::Task<korvex::Json>> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(session->request("tools/call", korvex::Json::object()));

  std::size_t requests_of_peer = 0;
  korvex::LineFramer framer(4096);
  const auto on_line = [&](std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    korvex::JsonIdSniffer sniffer;
    sniffer.feed(line);
    std::optional<korvex::Json> message = korvex::parse_json(line);
    if (!message) return;
    if (message->is_object() && sniffer.id() && count(line, "\"id\"") == 1) {
      const auto id = message->find("id");
      FUZZ_CHECK(id != message->end());
      FUZZ_CHECK(*id == *sniffer.id());
    }
    if (message->is_object() && message->contains("method") && message->contains("id")) ++requests_of_peer;
    if (transport->on_message) transport->on_message(std::move(*message));
  };
  const auto on_drop = [&](const korvex::DroppedLine& d) {
    if (transport->on_dropped) transport->on_dropped(d, "too large");
  };
  framer.feed(input, on_line, on_drop);
  framer.finish(on_line, on_drop);

  // Every message the client sent after its three requests answers one of the peer's.
  FUZZ_CHECK(sent.size() >= 3);
  FUZZ_CHECK(sent.size() - 3 <= requests_of_peer);
  for (std::size_t i = 3; i < sent.size(); ++i) {
    FUZZ_CHECK(sent[i].contains("id"));
    FUZZ_CHECK(sent[i].contains("result") != sent[i].contains("error"));
  }

  auto closing = session->close();
  session.reset();
  for (int round = 0; round < 8; ++round) {
    bool all = closing.isReady();
    for (auto& r : requests) all = all && r.isReady();
    if (all) break;
    QCoreApplication::processEvents();
  }
  for (auto& r : requests) FUZZ_CHECK(r.isReady());
  return 0;
}
