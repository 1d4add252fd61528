// The pieces of the document actions that have rules of their own: page ranges, the CSV
// reader, the size text, cell values of spreadsheets, and the streaming XML reader's bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "common/size_text.h"
#include "skills/builtin/docs_formats.h"
#include "skills/utils/csv_reader.h"
#include "skills/utils/xml_stream.h"

using namespace korvex;

namespace {

TEST(PageRange, OrderRepeatsAndBounds) {
  struct Case {
    std::string pages;
    int count;
    std::vector<int> pages_1based;
  };
  const std::vector<Case> cases = {
      {"2-4,1", 3, {2, 3, 1}},     // a range is clipped to the document, parts keep their order
      {"3", 3, {3}},
      {"1,3,5", 4, {1, 3}},        // a single page outside the document is left out
      {"1,1, 2-2 ,1", 3, {1, 1, 2, 1}},  // repeats kept, blanks around parts ignored
      {"0-2", 5, {1, 2}},          // a range starts at page 1 at the earliest
      {"4-2", 5, {}},              // a start past the end gives nothing
      {"9", 3, {}},
      {"2-99999999999999999999", 3, {2, 3}},
      {"1--3", 3, {}},             // an end of -3 lies before any start
  };
  for (const auto& c : cases) {
    std::vector<int> want;
    for (const int p : c.pages_1based) want.push_back(p - 1);
    EXPECT_EQ(docs::parse_page_range(c.pages, c.count), want) << c.pages;
  }
}

TEST(PageRange, NonNumbersFailWithAClearMessage) {
  for (const std::string bad : {"a", "1,,2", "1-", "-3", "2-x", "1.5", ""}) {
    try {
      docs::parse_page_range(bad, 10);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const docs::DocError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a whole number"), std::string::npos) << e.what();
    }
  }
}

TEST(PageRange, ListsTooLongAreRefusedNotBuilt) {
  // A few bytes of repeated ranges must not become gigabytes of page numbers.
  EXPECT_EQ(docs::parse_page_range("1-100000", 100000).size(), 100000u);
  for (const std::string many : {"1-60000,1-60000", "1-100000,5"}) {
    try {
      docs::parse_page_range(many, 100000);
      ADD_FAILURE() << "accepted '" << many << "'";
    } catch (const docs::DocError& e) {
      EXPECT_NE(std::string(e.what()).find("lists more than 100000 pages"), std::string::npos) << e.what();
    }
  }
}

TEST(CsvReader, FollowsRfc4180AndTheLenientHabits) {
  struct Case {
    std::string text;
    std::vector<CsvRecord> records;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"\"x, y\",z", {{"x, y", "z"}}},                                  // comma inside quotes
      {"\"say \"\"hi\"\"\",2", {{"say \"hi\"", "2"}}},                    // doubled quotes
      {"\"line1\r\nline2\",b\r\nc,d\r\n", {{"line1\r\nline2", "b"}, {"c", "d"}}},  // breaks kept inside quotes
      {"a\rb\r\nc\n", {{"a"}, {"b"}, {"c"}}},                            // CR, CR LF and LF end records
      {"a,\n,b", {{"a", ""}, {"", "b"}}},
      {"a\n\nb", {{"a"}, {}, {"b"}}},                                    // an empty line is an empty record
      {"ab\"c,d", {{"ab\"c", "d"}}},                                     // a quote inside an unquoted field
      {"\"ab\"cd,e", {{"abcd", "e"}}},                                   // text after the closing quote joins
      {"\"open,end", {{"open,end"}}},                                    // an unclosed quote runs to the end
      {"", {}},
      {"caf\xC3\xA9,\xFF", {{"café", "\xEF\xBF\xBD"}}},                  // bad bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.text), c.records) << c.text;
}

TEST(CsvReader, PiecesGiveTheSameRecordsAsTheWhole) {
  const std::string text = "\"a,\"\"b\"\"\r\nc\",d\r\ne,\"f\"\r\n\"g\"";
  const std::vector<CsvRecord> whole = parse_csv(text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    CsvReader reader;
    std::vector<CsvRecord> records;
    reader.feed(std::string_view(text).substr(0, cut), records);
    reader.feed(std::string_view(text).substr(cut), records);
    reader.finish(records);
    EXPECT_EQ(records, whole) << "cut at " << cut;
  }
}

TEST(CsvReader, AFieldOrARecordPastTheLimitFails) {
  const std::string huge = "\"" + std::string(CsvReader::MAX_FIELD_BYTES + 1, 'x') + "\"";
  EXPECT_THROW(parse_csv(huge), std::runtime_error);
  // As wide as a worksheet is still read; one field more is refused.
  const std::string widest(CsvReader::MAX_RECORD_FIELDS - 1, ',');
  EXPECT_EQ(parse_csv(widest + "\n").at(0).size(), CsvReader::MAX_RECORD_FIELDS);
  EXPECT_THROW(parse_csv(widest + ",\n"), std::runtime_error);
}

TEST(SizeText, BytesKilobytesMegabytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5 * 1048576 + 104858, "5.1 MB"}, {1ULL << 40, "1048576.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(XlsxValueText, AsAPersonReadsThem) {
  struct Case {
    std::string type, raw;
    bool date_style;
    bool date1904;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "3", false, false, "3"},
      {"n", "3.0", false, false, "3"},
      {"", "3.5", false, false, "3.5"},
      {"", "-0.1", false, false, "-0.1"},
      {"", "0.30000000000000004", false, false, "0.30000000000000004"},
      {"", "1E-7", false, false, "1e-07"},
      {"", "123456789012", false, false, "123456789012"},
      {"", "1.5E+20", false, false, "1.5e+20"},
      {"b", "1", false, false, "TRUE"},
      {"b", "0", false, false, "FALSE"},
      {"e", "#DIV/0!", false, false, "#DIV/0!"},
      {"str", "total", false, false, "total"},  // a formula's cached text
      {"", "45306", true, false, "2024-01-15"},
      {"", "45306.75", true, false, "2024-01-15 18:00:00"},
      {"", "0.5", true, false, "12:00:00"},
      {"", "1", true, false, "1900-01-01"},
      {"", "61", true, false, "1900-03-01"},   // past the 29 February 1900 that never was
      {"", "0", true, true, "1904-01-01"},
      {"", "-5", true, false, "-5"},           // before the calendar: the number
      {"", "not a number", false, false, "not a number"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(docs::xlsx_value_text(c.type, c.raw, c.date_style, c.date1904), c.text) << c.type << " " << c.raw;
}

XmlStream stream_of(const std::string& text, std::size_t piece = 7) {
  auto data = std::make_shared<std::string>(text);
  auto pos = std::make_shared<std::size_t>(0);
  return XmlStream([data, pos, piece](char* buffer, std::size_t size) {
    const std::size_t n = std::min({size, piece, data->size() - *pos});
    data->copy(buffer, n, *pos);
    *pos += n;
    return n;
  });
}

TEST(XmlStream, ReadsTagsAttributesAndEntitiesAcrossPieces) {
  XmlStream xml = stream_of(
      "<?xml version=\"1.0\"?><!-- c --><w:doc xmlns:w='u'><w:t a=\"1 &amp; 2\">x &lt;&#1046;&#x4E2D;"
      "<![CDATA[<raw>]]></w:t><e/></w:doc>");
  std::vector<std::string> seen;
  for (XmlStream::Event e; (e = xml.next()) != XmlStream::Event::done;) {
    if (e == XmlStream::Event::start) {
      seen.push_back("+" + std::string(xml.name()) + std::string(xml.attribute("a").value_or("")));
    } else if (e == XmlStream::Event::end) {
      seen.push_back("-" + std::string(xml.name()));
    } else {
      seen.push_back("'" + xml.text() + "'");
    }
  }
  const std::vector<std::string> want = {"+doc", "+t1 & 2", "'x <Ж中<raw>'", "-t", "+e", "-e", "-doc"};
  EXPECT_EQ(seen, want);
}

TEST(XmlStream, HostileInputIsBoundedAndRefused) {
  auto drain = [](XmlStream xml) {
    while (xml.next() != XmlStream::Event::done) {
    }
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_THROW(drain(stream_of(deep, 65536)), XmlError);
  EXPECT_THROW(drain(stream_of("<a><b></a>")), XmlError);
  EXPECT_THROW(drain(stream_of("<a>text")), XmlError);
  EXPECT_THROW(drain(stream_of("<a x=\"" + std::string(XmlStream::MAX_TAG_BYTES + 10, 'x') + "\"/>", 65536)), XmlError);

  // Entities declared in a document type are never expanded: the text stays as written.
  XmlStream lol = stream_of(
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>");
  ASSERT_EQ(lol.next(), XmlStream::Event::start);
  ASSERT_EQ(lol.next(), XmlStream::Event::text);
  EXPECT_EQ(lol.text(), "&b;");

  // A text run longer than the limit is cut, not kept whole.
  XmlStream big = stream_of("<r>" + std::string(XmlStream::MAX_TEXT_BYTES * 3, 'x') + "</r>", 65536);
  ASSERT_EQ(big.next(), XmlStream::Event::start);
  ASSERT_EQ(big.next(), XmlStream::Event::text);
  EXPECT_EQ(big.text().size(), XmlStream::MAX_TEXT_BYTES);
  EXPECT_EQ(big.next(), XmlStream::Event::end);
}

TEST(WordCounter, CountsRunsOfNonBlanksAcrossPieces) {
  const std::string text = "  one\ttwo\xC2\xA0three\nчетыре  пять\xE3\x80\x80six ";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    docs::WordCounter words;
    words.feed(std::string_view(text).substr(0, cut));
    words.feed(std::string_view(text).substr(cut));
    words.boundary();
    EXPECT_EQ(words.count(), 6) << "cut at " << cut;
  }
}

}  // namespace

namespace {

std::string pdf_text(const std::string& file) {
  const std::string command = "pdftotext -enc UTF-8 '" + file + "' - 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Without a Unicode font the writer falls back to Helvetica: Western text prints, anything
// else is refused with a message rather than written as a PDF with missing characters.
TEST(PdfWriter, HelveticaFallbackPrintsWesternTextAndRefusesTheRest) {
  QTemporaryDir dir;
  const std::string ok = dir.filePath("ok.pdf").toStdString();
  docs::write_pdf(ok, "# Caf\xC3\xA9 \xE2\x82\xAC 5\nNa\xC3\xAFve \xE2\x80\x9Cquotes\xE2\x80\x9D \xE2\x80\x94 dash", FontFiles{});
  const std::string text = pdf_text(ok);
  EXPECT_NE(text.find("Café € 5"), std::string::npos) << text;
  EXPECT_NE(text.find("Naïve “quotes” — dash"), std::string::npos) << text;

  const std::string bad = dir.filePath("bad.pdf").toStdString();
  try {
    docs::write_pdf(bad, "Hello\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", FontFiles{});
    ADD_FAILURE() << "Cyrillic written with Helvetica";
  } catch (const docs::DocError& e) {
    EXPECT_NE(std::string(e.what()).find("Helvetica cannot print 'П' (U+041F)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(bad)));  // nothing half-written is left behind
}

TEST(PdfWriter, AUnicodeFontRefusesCharactersItHasNoGlyphFor) {
  const FontFiles fonts = find_cyrillic_font();
  if (!fonts.regular) GTEST_SKIP() << "no DejaVu Sans installed";
  QTemporaryDir dir;
  const std::string file = dir.filePath("emoji.pdf").toStdString();
  try {
    docs::write_pdf(file, "Smile \xF0\x9F\x98\x80", fonts);
    ADD_FAILURE() << "an emoji written without a glyph";
  } catch (const docs::DocError& e) {
    EXPECT_NE(std::string(e.what()).find("U+1F600"), std::string::npos) << e.what();
  }
}

}  // namespace
