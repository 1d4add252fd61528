// The stand-in service that the client, agent and permission tests lean on: if it mis-frames
// HTTP or serialises concurrent requests, every test above it lies.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <gtest/gtest.h>

#include "support/fake_chat_service.h"
#include "support/test_util.h"

using korvex::Json;
using korvex::test::FakeChatService;
using korvex::test::FakeReply;
using korvex::test::wait_until;

namespace {

// The call returns before anything is sent: Qt does the transfer from the event loop, so a test
// has to wait on the reply before reading it. The caller also releases the reply, with
// deleteLater.
QNetworkReply* post(QNetworkAccessManager& nam, const std::string& url, const std::string& body) {
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  return nam.post(req, QByteArray::fromStdString(body));
}

}  // namespace

TEST(FakeChatService, AnswersConcurrentRequestsOutOfOrderAndReusesConnections) {
  FakeChatService service;
  ASSERT_TRUE(service.start());
  // The first request is slow; the second must not wait behind it.
  service.set_handler([](const korvex::test::RecordedRequest& r) {
    FakeReply reply = FakeReply::json(Json{{"echo", r.json()["n"]}});
    // Only the request with n = 1 is held back, by 400 ms. A service that handled one request at a
    // time would finish it first and give {1, 2} instead of the expected {2, 1}.
    if (r.json()["n"] == 1) reply.delay_ms = 400;
    return reply;
  });
  QNetworkAccessManager nam;
  std::vector<int> finished_order;
  QNetworkReply* slow = post(nam, service.base_url() + "/chat/completions", R"({"n": 1})");
  QNetworkReply* fast = post(nam, service.base_url() + "/chat/completions", R"({"n": 2})");
  // Connecting after both posts misses nothing, because finished is emitted from the event loop,
  // which does not run before the wait below.
  QObject::connect(slow, &QNetworkReply::finished, [&] { finished_order.push_back(1); });
  QObject::connect(fast, &QNetworkReply::finished, [&] { finished_order.push_back(2); });
  ASSERT_TRUE(wait_until([&] { return finished_order.size() == 2; }));
  EXPECT_EQ(finished_order, (std::vector<int>{2, 1}));
  EXPECT_EQ(Json::parse(slow->readAll().toStdString())["echo"], 1);
  EXPECT_EQ(Json::parse(fast->readAll().toStdString())["echo"], 2);
  slow->deleteLater();
  fast->deleteLater();

  // Sequential requests ride the kept-alive connections instead of opening new ones.
  const int before = service.connections_accepted();
  // Each request is awaited before the next is posted, so a connection left idle by the first two
  // is free to take it. Posting all three at once could open more and break the count.
  for (int i = 3; i < 6; ++i) {
    QNetworkReply* r = post(nam, service.base_url() + "/chat/completions", "{\"n\": " + std::to_string(i) + "}");
    ASSERT_TRUE(wait_until([&] { return r->isFinished(); }));
    EXPECT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    r->deleteLater();
  }
  EXPECT_EQ(service.connections_accepted(), before);
  // Two concurrent requests plus three sequential ones. Entry 0 may be either of the first two, so
  // the checks below use only what both share.
  ASSERT_EQ(service.requests().size(), 5u);
  EXPECT_EQ(service.requests()[0].method, "POST");
  EXPECT_EQ(service.requests()[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(service.requests()[0].header("content-type"), "application/json");
}

TEST(FakeChatService, QueueThenEmptyQueueAndDroppedConnection) {
  FakeChatService service;
  ASSERT_TRUE(service.start());
  FakeReply drop;
  drop.close_without_reply = true;
  // Both drops are used up by the single post of r1, its first try and Qt's repeat, which leaves
  // the message for r2.
  service.enqueue(drop);
  service.enqueue(drop);
  service.enqueue_message(FakeChatService::assistant("hello"), Json{{"prompt_tokens", 3}});

  // Qt sends a request once more when its connection drops unanswered, so a network error
  // reaches the client only after two drops.
  QNetworkAccessManager nam;
  QNetworkReply* r1 = post(nam, service.base_url() + "/chat/completions", "{}");
  ASSERT_TRUE(wait_until([&] { return r1->isFinished(); }));
  EXPECT_NE(r1->error(), QNetworkReply::NoError);
  // No status line ever arrived, so the attribute is unset and converts to 0.
  EXPECT_EQ(r1->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0);
  EXPECT_EQ(service.requests().size(), 2u);

  QNetworkReply* r2 = post(nam, service.base_url() + "/chat/completions", "{}");
  ASSERT_TRUE(wait_until([&] { return r2->isFinished(); }));
  // readAll empties the reply, so the body is parsed once and kept for both checks.
  const Json body = Json::parse(r2->readAll().toStdString());
  EXPECT_EQ(body["choices"][0]["message"]["content"], "hello");
  EXPECT_EQ(body["usage"]["prompt_tokens"], 3);

  // The three queued replies are spent by now, so this request meets an empty queue.
  QNetworkReply* r3 = nam.get(QNetworkRequest(QUrl(QString::fromStdString(service.base_url() + "/account"))));
  ASSERT_TRUE(wait_until([&] { return r3->isFinished(); }));
  EXPECT_EQ(r3->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 500);
  EXPECT_NE(r3->readAll().toStdString().find("no reply queued for GET /api/v1/account"), std::string::npos);
  // Two tries for r1, then one request each for r2 and r3.
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(service.requests().back().method, "GET");
  for (auto* r : {r1, r2, r3}) r->deleteLater();
}
