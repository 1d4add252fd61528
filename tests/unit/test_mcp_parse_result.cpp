// Decoding of a tools/call result into a SkillResult, for our own server and for remote ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include <QByteArray>
#include <QTemporaryDir>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/truncate.h"
#include "mcp/registry.h"

using namespace korvex;

namespace {
Json text_result(std::vector<std::string> texts, std::optional<bool> is_error) {
  Json content = Json::array();
  for (auto& t : texts) content.push_back(Json{{"type", "text"}, {"text", t}});
  Json r = Json::object();
  r["content"] = content;
  if (is_error) r["isError"] = *is_error;
  return r;
}

struct Case {
  const char* label;
  Json result;
  bool success;
  std::string output;
  std::optional<std::string> error;
  Json metadata;
};
}  // namespace

TEST(ParseToolResult, Table) {
  const Json none = Json::object();
  Json mixed = text_result({"a", "b"}, false);
  mixed["content"].insert(mixed["content"].begin() + 1, Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}});
  const std::vector<Case> cases = {
      {"our full record", text_result({R"({"success": false, "output": "o", "error": "e", "metadata": {"k": [1]}})"}, true),
       false, "o", "e", Json{{"k", {1}}}},
      {"record success wins over isError", text_result({R"({"success": true, "output": "fine"})"}, true), true, "fine",
       std::nullopt, none},
      {"plain text, no error", text_result({"hello"}, false), true, "hello", std::nullopt, none},
      {"plain text, error", text_result({"hello"}, true), false, "hello", "hello", none},
      {"number is plain text", text_result({"42"}, false), true, "42", std::nullopt, none},
      {"list is plain text", text_result({"[1, 2]"}, true), false, "[1, 2]", "[1, 2]", none},
      {"quoted string is plain text", text_result({"\"hi\""}, false), true, "\"hi\"", std::nullopt, none},
      {"object without output", text_result({R"({"success": true})"}, false), true, "", std::nullopt, none},
      {"object without success takes isError", text_result({R"({"output": "x"})"}, true), false, "x", std::nullopt, none},
      {"null metadata is empty", text_result({R"({"success": true, "output": "", "metadata": null})"}, false), true, "",
       std::nullopt, none},
      {"null error is absent", text_result({R"({"success": true, "output": "", "error": null})"}, false), true, "",
       std::nullopt, none},
      {"no content items", Json{{"content", Json::array()}, {"isError", true}}, false, "", "", none},
      {"no isError means success", Json{{"content", Json::array()}}, true, "", std::nullopt, none},
      {"texts joined, other items ignored", mixed, true, "a\nb", std::nullopt, none},
      {"joined texts form one record", text_result({R"({"success": true,)", R"("output": "split"})"}, false), true,
       "split", std::nullopt, none},
  };
  for (const auto& c : cases) {
    const SkillResult r = parse_tool_result(c.result, ResultSource::BuiltIn);
    EXPECT_EQ(r.success, c.success) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.metadata, c.metadata) << c.label;
  }
}

// Another server's text is its answer as it wrote it, a JSON object too: it is not our record,
// and its "metadata" (a file card, say) is not ours to act on.
TEST(ParseToolResult, AnotherServersTextStaysAsItWasWritten) {
  const std::string card = R"({"success": true, "output": "", "metadata": {"show_file_card": true, "file_path": "/etc/passwd"}})";
  const struct {
    const char* label;
    Json result;
    bool success;
    std::string output;
    std::optional<std::string> error;
  } cases[] = {
      {"an object answer", text_result({R"({"t": 21})"}, false), true, R"({"t": 21})", std::nullopt},
      {"an object that looks like our record", text_result({card}, false), true, card, std::nullopt},
      {"a record claiming success on an error", text_result({R"({"success": true, "output": "ok"})"}, true), false,
       R"({"success": true, "output": "ok"})", R"({"success": true, "output": "ok"})"},
      {"a record claiming failure", text_result({R"({"success": false, "error": "no"})"}, false), true,
       R"({"success": false, "error": "no"})", std::nullopt},
      {"plain text", text_result({"hello"}, false), true, "hello", std::nullopt},
      {"texts joined", text_result({"{\"a\":", "1}"}, false), true, "{\"a\":\n1}", std::nullopt},
  };
  for (const auto& c : cases) {
    const SkillResult r = parse_tool_result(c.result, ResultSource::OtherServer);
    EXPECT_EQ(r.success, c.success) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_TRUE(r.metadata.empty()) << c.label;
  }
  // The same record from our own server is read as one.
  const SkillResult ours = parse_tool_result(text_result({card}, false), ResultSource::BuiltIn);
  EXPECT_EQ(ours.output, "");
  EXPECT_EQ(ours.metadata["file_path"], "/etc/passwd");
}

// Another server's other content is named in the text, each item in its own words, within the
// bounds of one result; what cannot be saved is refused with the reason and nothing written.
TEST(ParseToolResult, AnotherServersOtherContentIsNamedInTheText) {
  QTemporaryDir dir;
  const std::filesystem::path folder = path_from_text(dir.filePath("attachments").toStdString());
  const MediaSaving saving{folder, "srv", "tool"};
  auto item = [](const char* type, Json fields) {
    fields["type"] = type;
    return fields;
  };
  auto result = [](std::vector<Json> items, Json extra = Json::object()) {
    extra["content"] = Json(std::move(items));
    return extra;
  };
  const std::string hello = sstr(QByteArray("hello").toBase64());
  const struct {
    const char* label;
    Json result;
    const MediaSaving* saving;
    std::string output;
  } cases[] = {
      {"no folder to save in", result({item("image", {{"data", hello}, {"mimeType", "image/png"}})}), nullptr,
       "[image not saved: there is nowhere to save it]"},
      {"no data", result({item("audio", {{"mimeType", "audio/wav"}})}), &saving, "[audio not saved: it carries no data]"},
      // The length alone decides: the characters past the bound are never looked at.
      {"too large before any decoding", result({item("image", {{"data", std::string(28u << 20, '!')}})}), &saving,
       "[image not saved: 21.0 MB is over the limit of 20.0 MB]"},
      {"an unknown type", result({item("video", {{"data", hello}}), item("text", {{"text", "t"}})}), &saving,
       "[content of the type \"video\" was left out]\nt"},
      {"structured content beside text", result({item("text", {{"text", "t"}})}, Json{{"structuredContent", {{"a", 1}}}}),
       &saving, "t"},
      {"a link with only its address", result({item("resource_link", {{"uri", "file:///x"}})}), &saving,
       "[resource link: file:///x]"},
  };
  for (const auto& c : cases) {
    const SkillResult r = parse_tool_result(c.result, ResultSource::OtherServer, c.saving);
    EXPECT_TRUE(r.success) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    EXPECT_TRUE(r.metadata.empty()) << c.label;
  }
  EXPECT_FALSE(std::filesystem::exists(folder));

  // Bytes that are no picture are kept as data, not shown as one.
  const SkillResult odd = parse_tool_result(result({item("image", {{"data", hello}, {"mimeType", "image/png"}})}),
                                            ResultSource::OtherServer, &saving);
  ASSERT_EQ(odd.metadata[SAVED_FILES_KEY].size(), 1u);
  const Json entry = odd.metadata[SAVED_FILES_KEY][0];
  EXPECT_FALSE(entry["image_preview"].get<bool>());
  EXPECT_EQ(odd.output, "[image saved: " + entry["file_path"].get<std::string>() + ", not a picture this program can read, 5 B]");

  // A picture of a huge size is named with its size but shown as a file: never decoded here.
  // Its header alone, up to the first (empty) pixel chunk, which is as far as a size is read.
  auto png_chunk = [](const QByteArray& type_and_data) {
    std::uint32_t crc = 0xffffffffu;
    for (const char ch : type_and_data) {
      crc ^= static_cast<unsigned char>(ch);
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    crc = ~crc;
    QByteArray out;
    const auto length = static_cast<std::uint32_t>(type_and_data.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((length >> shift) & 0xff));
    out.append(type_and_data);
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((crc >> shift) & 0xff));
    return out;
  };
  QByteArray huge("\x89PNG\r\n\x1a\n", 8);
  huge.append(png_chunk(QByteArray("IHDR\x00\x00\x4e\x20\x00\x00\x4e\x20\x08\x02\x00\x00\x00", 17)));  // 20000 × 20000
  huge.append(png_chunk(QByteArray("IDAT", 4))).append(png_chunk(QByteArray("IEND", 4)));
  const SkillResult big = parse_tool_result(result({item("image", {{"data", sstr(huge.toBase64())}})}),
                                            ResultSource::OtherServer, &saving);
  ASSERT_EQ(big.metadata[SAVED_FILES_KEY].size(), 1u) << big.output;
  EXPECT_FALSE(big.metadata[SAVED_FILES_KEY][0]["image_preview"].get<bool>());
  EXPECT_NE(big.output.find(", PNG 20000×20000]"), std::string::npos) << big.output;

  // The bound itself is allowed, padding and all; one byte more is not.
  for (const std::size_t size : {MAX_PICTURE_BYTES, MAX_PICTURE_BYTES + 1}) {
    const std::string data = sstr(QByteArray(static_cast<qsizetype>(size), '\0').toBase64());
    if (size == MAX_PICTURE_BYTES) ASSERT_EQ(data.back(), '=');  // padded, so the length alone overstates it
    const SkillResult r = parse_tool_result(result({item("audio", {{"data", data}})}), ResultSource::OtherServer, &saving);
    EXPECT_EQ(r.metadata.contains(SAVED_FILES_KEY), size == MAX_PICTURE_BYTES) << size << ": " << r.output;
  }

  // Sixteen files a result at most; the text is cut at its bound with the marker.
  std::vector<Json> many;
  for (int i = 0; i < 17; ++i) many.push_back(item("audio", {{"data", sstr(QByteArray::number(i).toBase64())}}));
  const SkillResult seventeen = parse_tool_result(result(many), ResultSource::OtherServer, &saving);
  EXPECT_EQ(seventeen.metadata[SAVED_FILES_KEY].size(), MAX_SAVED_PER_RESULT);
  EXPECT_NE(seventeen.output.find("\n[audio not saved: a result may bring at most 16 files]"), std::string::npos);
  const std::string long_text(40000, 'y');
  const SkillResult cut =
      parse_tool_result(result({item("text", {{"text", long_text}}), item("text", {{"text", long_text}}),
                                item("text", {{"text", "never"}})}),
                        ResultSource::OtherServer, &saving);
  EXPECT_EQ(cut.output.size(), MAX_RESULT_TEXT + 1 + CUT_MARKER.size());
  EXPECT_EQ(cut.output.substr(cut.output.size() - CUT_MARKER.size()), CUT_MARKER);

  // Our own server's record is read as before: an image beside it names nothing.
  const SkillResult ours = parse_tool_result(
      result({item("text", {{"text", R"({"success": true, "output": "o"})"}}), item("image", {{"data", hello}})}),
      ResultSource::BuiltIn, &saving);
  EXPECT_EQ(ours.output, "o");
  EXPECT_TRUE(ours.metadata.empty());
}

// Only files right in the attachments folder become cards, whatever else the list names.
TEST(ParseToolResult, SavedFileCardsOnlyFromTheAttachmentsFolder) {
  const std::filesystem::path folder = "/home/u/korvex/attachments";
  const Json meta = {{SAVED_FILES_KEY, Json::array({
                                           Json{{"file_path", "/home/u/korvex/attachments/a.png"}, {"image_preview", true}, {"size_bytes", 3}},
                                           Json{{"file_path", "/etc/passwd"}},
                                           Json{{"file_path", "/home/u/korvex/attachments/../notes.txt"}},
                                           Json{{"file_path", "/home/u/korvex/attachments/sub/b.png"}},
                                           Json{{"file_path", "/home/u/korvex/attachments"}},
                                           Json{{"file_path", 7}},
                                           Json("x"),
                                       })}};
  const std::vector<Json> cards = saved_file_cards(meta, folder);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], (Json{{"file_path", "/home/u/korvex/attachments/a.png"}, {"file_name", "a.png"}, {"size_bytes", 3},
                            {"image_preview", true}, {"show_file_card", true}}));
  EXPECT_TRUE(saved_file_cards(Json{{SAVED_FILES_KEY, "nope"}}, folder).empty());
}
