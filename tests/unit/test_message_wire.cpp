// Message records and the exact JSON each one becomes on the wire.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "llm/message.h"
#include "support/test_util.h"

using namespace korvex;

TEST(MessageWire, WholeMessages) {
  QTemporaryDir dir;
  const std::string png = dir.filePath("shot.png").toStdString();
  test::write_file(png, "PNG!");
  const std::string vanished = dir.filePath("gone.png").toStdString();

  struct Case {
    const char* name;
    Message message;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {"system", Message::system("Be brief."), R"({"role": "system", "content": "Be brief."})"},
      {"user with text pieces sends its content only", Message::user("hi", {ContentPart::from_text("piece")}),
       R"({"role": "user", "content": "hi"})"},
      {"user_rich with one image has no content but an array",
       Message::user_rich({ContentPart::from_image_data("abc", "image/jpeg")}),
       R"({"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,YWJj"}}]})"},
      {"rich pieces in order, files by name, images read now",
       Message::user_rich({ContentPart::from_text("a"), ContentPart::from_file("/x/report.pdf"),
                           ContentPart::from_image_path(png), ContentPart::from_text("b")}),
       R"({"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "[File: report.pdf]"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,UE5HIQ=="}}, {"type": "text", "text": "b"}]})"},
      {"vanished image", Message::user_rich({ContentPart::from_image_path(vanished)}),
       nullptr},  // checked below: the path is in the text
      {"assistant with empty text keeps the member", Message::assistant(""), R"({"role": "assistant", "content": ""})"},
      {"assistant without content leaves it out",
       Message::assistant(std::nullopt, {ToolCall{"c1", "local_pc", Json::parse(R"({"action": "read", "path": "Отчёт.txt"})")},
                                         ToolCall{"c2", "finish", Json::object()}},
                          "why"),
       R"({"role": "assistant", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "local_pc", "arguments": "{\"action\": \"read\", \"path\": \"Отчёт.txt\"}"}}, {"id": "c2", "type": "function", "function": {"name": "finish", "arguments": "{}"}}], "reasoning_content": "why"})"},
      {"tool result", Message::tool_result("c1", "local_pc", "{\"success\": true}"),
       R"({"role": "tool", "content": "{\"success\": true}", "tool_call_id": "c1", "name": "local_pc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = to_json_line(c.message.to_wire());
    if (c.wire) {
      EXPECT_EQ(wire, c.wire);
    } else {
      EXPECT_EQ(wire, R"({"role": "user", "content": [{"type": "text", "text": "[Image not found: )" + vanished + R"(]"}]})");
    }
  }
}

TEST(MessageWire, Pieces) {
  ContentPart no_data;
  no_data.type = "image";
  ContentPart both = ContentPart::from_image_data("xyz", "");
  both.image_path = "/nonexistent.png";  // the data wins
  ContentPart file_without_name;
  file_without_name.type = "file";
  file_without_name.file_path = "/a/b.csv";
  ContentPart odd;
  odd.type = "audio";
  ContentPart empty_text;
  empty_text.type = "text";
  struct Case {
    ContentPart part;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {no_data, R"({"type": "text", "text": "[Image: no data]"})"},
      {both, R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,eHl6"}})"},
      {file_without_name, R"({"type": "text", "text": "[File: /a/b.csv]"})"},
      {ContentPart::from_file("/a/b.csv", "Budget"), R"({"type": "text", "text": "[File: Budget]"})"},
      {odd, R"({"type": "text", "text": ""})"},
      {empty_text, R"({"type": "text", "text": ""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_line(c.part.to_wire()), c.wire);
}

TEST(MessageWire, ConstructorsAndViews) {
  const ContentPart img = ContentPart::from_image_path("/p.png");
  EXPECT_EQ(img.mime_type, "image/png");
  EXPECT_FALSE(img.image_data.has_value());
  EXPECT_EQ(ContentPart::from_file("/docs/a.txt").file_name, "a.txt");

  const Message rich = Message::user_rich({ContentPart::from_text("a"), img, ContentPart::from_text("b"),
                                           ContentPart::from_file("/f.txt")});
  EXPECT_EQ(rich.content, "ab");
  EXPECT_TRUE(rich.has_rich_content());
  EXPECT_EQ(rich.images().size(), 1u);
  EXPECT_EQ(rich.files().size(), 1u);
  EXPECT_FALSE(Message::user_rich({img}).content.has_value());
  EXPECT_FALSE(Message::user_rich({ContentPart::from_text("")}).content.has_value());
  EXPECT_FALSE(Message::user("x", {ContentPart::from_text("y")}).has_rich_content());

  // text_content falls back to the pieces when the content is empty text.
  Message m = Message::user("", {ContentPart::from_text("p1"), img, ContentPart::from_text("p2")});
  EXPECT_EQ(m.text_content(), "p1p2");
  m.content = "own";
  EXPECT_EQ(m.text_content(), "own");

  EXPECT_EQ((TokenUsage{10, 5}).total(), 15);
}
