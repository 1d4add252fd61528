// The document actions of local_pc through the real tool-server child, on files made by other
// programs (python-docx, openpyxl, hand-written PDF and OOXML) and checked with other readers
// (pdftotext, pdffonts, pdfinfo, python-docx, openpyxl).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QProcess>

#include "common/size_text.h"
#include "common/text.h"
#include "integration/local_pc_fixture.h"

using namespace korvex;
namespace fs = std::filesystem;
using test::args;
using test::LocalPCServer;

namespace {

// Sends JSON arguments for the read_doc, info, create_doc and convert actions to a tool server and
// compares output, error and metadata with fixed expectations. Input files are written directly or
// made by the embedded Python scripts, and they land in work(), against which the relative paths
// in the calls are resolved. Files the server writes are opened with pdftotext, pdffonts, pdfinfo,
// python-docx or openpyxl, so that its writers are not vouched for by its own readers alone. A
// test first makes its files, then calls the server, then looks at the result and at what is on
// disk.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// A program run to its end (with a generous bound: these are small files).
Ran run_program(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  p.waitForFinished(120000);
  // After a crash the exit code has no meaning, so -1 takes its place and fails the checks for 0.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, sstr(p.readAllStandardOutput()),
          sstr(p.readAllStandardError())};
}

// Runs a Python script with the system interpreter, which has python-docx and openpyxl.
std::string python(const std::string& script, const QStringList& arguments = {}) {
  // With -c the interpreter puts "-c" itself into sys.argv[0], so the first extra argument is
  // sys.argv[1], where the scripts expect the path of the file to write.
  QStringList all = {"-c", qstr(script)};
  all += arguments;
  const Ran r = run_program("/usr/bin/python3", all);
  // This has to be EXPECT: fatal assertions compile only in functions returning void, and this one
  // returns the script's output. The traceback goes into the failure message.
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A PDF written byte by byte: one page per text, Helvetica, a correct cross-reference table.
const char* MAKE_PDF = R"(
import sys
texts = sys.argv[2:]
objs = ["<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (4 + 2 * i) for i in range(len(texts))), len(texts)),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
for i, t in enumerate(texts):
    stream = "BT /F1 24 Tf 72 700 Td (%s) Tj ET" % t if t else ""
    objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
    objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
out = b"%PDF-1.4\n"
offsets = []
for i, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += ("%d 0 obj\n%s\nendobj\n" % (i, o)).encode()
xref = len(out)
out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
for off in offsets:
    out += ("%010d 00000 n \n" % off).encode()
out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)).encode()
open(sys.argv[1], "wb").write(out)
)";

// Holds the awkward cases for the reader: a paragraph of spaces only, cell text with blanks around
// it, and a table without rows in the middle of three. The tests for reading and for info rely on
// these counts, so a change here changes their numbers.
const char* MAKE_DOCX = R"(
import sys, docx
d = docx.Document()
d.add_heading("Quarterly report", 1)
d.add_paragraph("First paragraph with five words.")
d.add_paragraph("   ")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = " Name "
t.cell(0, 1).text = "Value"
t.cell(1, 0).text = "Отчёт"
t.cell(1, 1).text = "42"
d.add_paragraph("After the table")
d.add_table(rows=0, cols=1)
d.add_table(rows=1, cols=1).cell(0, 0).text = "x"
d.save(sys.argv[1])
)";

// The cell set at A4 leaves row 3 empty, "Second" has nothing but B2, and "Empty" has no cells at
// all. Together they show how gaps at the start, in the middle and over a whole sheet are
// rendered.
const char* MAKE_XLSX = R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "First"
ws.append(["name", "qty", "price", "ok"])
ws.append(["Яблоко", 3, 3.5, True])
ws["A4"] = "after gap"
wb.create_sheet("Second")["B2"] = "only"
wb.create_sheet("Empty")
wb.save(sys.argv[1])
)";

// OOXML written by hand, the way other producers write it: rich shared strings with a
// phonetic run, an inline string, cached formula values, an error, a boolean, date styles,
// cells without references, no dimension record. argv[2] replaces the sheet when given.
const char* MAKE_RAW_XLSX = R"(
import sys, zipfile
sheet = sys.argv[2] if len(sys.argv) > 2 else (
  '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
  '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>inline</t></is></c><c r="C1"><f>1+2</f><v>3</v></c></row>'
  '<row r="2"><c t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c t="b"><v>1</v></c><c t="e"><v>#N/A</v></c><c s="1"><v>45306</v></c></row>'
  '<row r="3"><c r="B3" s="2"><v>45306.5</v></c></row>'
  '</sheetData></worksheet>')
ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
files = {
  '[Content_Types].xml': '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  '_rels/.rels': '<Relationships %s><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>' % ns,
  'xl/workbook.xml': '<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="Data" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>',
  'xl/_rels/workbook.xml.rels': '<Relationships %s><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>' % ns,
  'xl/sharedStrings.xml': '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>Hel</t></r><r><t>lo</t></r><rPh><t>ignored</t></rPh></si></sst>',
  'xl/styles.xml': '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm"/></numFmts><cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>',
  'xl/worksheets/sheet1.xml': sheet,
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
  for name, data in files.items():
    z.writestr(name, data)
)";

class LocalPCDocs : public LocalPCServer {
 protected:
  // Extra arguments follow the path, so the script sees them from sys.argv[2] on. A script that
  // fails is recorded as a test failure in python(), but the path is returned all the same.
  fs::path make(const std::string& name, const char* script, QStringList extra = {}) {
    const fs::path p = work() / name;
    QStringList arguments = {q(p)};
    arguments += extra;
    python(script, arguments);
    return p;
  }
  std::string text_of(const fs::path& pdf) {
    // The final "-" sends the text to standard output, and the fixed encoding keeps Cyrillic and
    // Greek comparable byte for byte whatever the locale.
    const Ran r = run_program("pdftotext", {"-enc", "UTF-8", q(pdf), "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // The error must match in full and the output must be empty, so a refused call cannot hand over
  // part of a result.
  void expect_failure(const Json& a, const std::string& error) {
    const SkillResult r = call(a);
    EXPECT_FALSE(r.success) << a << " -> " << r.output;
    EXPECT_EQ(r.error.value_or(""), error) << a;
    EXPECT_EQ(r.output, "") << a;
  }
};

// Words of a text with all white space collapsed: what survives wrapping into lines.
std::string words_of(const std::string& s) {
  std::string out;
  bool blank = true;
  for (const char c : s) {
    // Form feed is in the list because pdftotext ends each page with one; left out, it would stick
    // to the words around a page break.
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (space) {
      blank = true;
      continue;
    }
    // The space is written only when a further word follows, so runs shrink to one space and none
    // stands at either end: "  a \n b\f" becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

TEST_F(LocalPCDocs, ReadsPdfPagesInTheOrderAsked) {
  make("three.pdf", MAKE_PDF, {"Alpha page", "", "Charlie page"});
  struct Case {
    std::optional<std::string> pages;
    std::string output;
  };
  // The document has three pages, the second blank. In "2-4,1" page 2 has no text and page 4 does
  // not exist, so page 3 comes first and page 1 after it. A page asked for twice is shown twice,
  // and a selection that matches nothing succeeds with a notice instead of failing.
  const std::vector<Case> cases = {
      {std::nullopt, "--- Page 1 ---\nAlpha page\n\n--- Page 3 ---\nCharlie page"},  // a blank page is left out
      {"2-4,1", "--- Page 3 ---\nCharlie page\n\n--- Page 1 ---\nAlpha page"},
      {"1,1", "--- Page 1 ---\nAlpha page\n\n--- Page 1 ---\nAlpha page"},
      {"9", "(no text content found in PDF)"},
  };
  for (const auto& c : cases) {
    Json a = args({{"action", "read_doc"}, {"path", "three.pdf"}});
    if (c.pages) a["pages"] = *c.pages;
    const SkillResult r = call(a);
    ASSERT_TRUE(r.success) << a << " -> " << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << a;
    EXPECT_EQ(r.metadata["file_path"], (work() / "three.pdf").string());
    EXPECT_EQ(r.metadata["format"], ".pdf");
    EXPECT_EQ(r.metadata["truncated"], false);
  }
  // A page may come as a JSON number as well as a string.
  const SkillResult number = call(args({{"action", "read_doc"}, {"path", "three.pdf"}, {"pages", 3}}));
  EXPECT_EQ(number.output, "--- Page 3 ---\nCharlie page");
  const SkillResult letter = call(args({{"action", "read_doc"}, {"path", "three.pdf"}, {"pages", "x"}}));
  EXPECT_FALSE(letter.success);
  EXPECT_NE(letter.error.value_or("").find("'x' is not a whole number"), std::string::npos) << *letter.error;

  const SkillResult info = call(args({{"action", "info"}, {"path", "three.pdf"}}));
  ASSERT_TRUE(info.success) << info.error.value_or("");
  // The blank page is counted here although read_doc leaves it out.
  EXPECT_EQ(info.metadata["pages"], 3);
  EXPECT_NE(info.output.find("\nicon: 📄\npages: 3"), std::string::npos) << info.output;
}

TEST_F(LocalPCDocs, ReadsDocxParagraphsThenTables) {
  make("report.docx", MAKE_DOCX);
  const SkillResult r = call(args({{"action", "read_doc"}, {"path", "report.docx"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // The paragraph of spaces is dropped and " Name " is trimmed. The second table has no rows and
  // prints nothing but keeps its number, so the next heading is [Table 3].
  EXPECT_EQ(r.output,
            "Quarterly report\nFirst paragraph with five words.\nAfter the table\n\n[Table 1]\nName | Value\n"
            "Отчёт | 42\n\n[Table 3]\nx");
  const SkillResult info = call(args({{"action", "info"}, {"path", "report.docx"}}));
  ASSERT_TRUE(info.success) << info.error.value_or("");
  const fs::path file = work() / "report.docx";
  const std::string size = format_size(fs::file_size(file));
  // Unlike the text above, the counts include the paragraph of spaces (4) and the table without
  // rows (3). The words are 2 + 5 + 3 = 10 from the paragraphs; text in tables does not count.
  EXPECT_EQ(info.output, "name: report.docx\nformat: .docx\nsize: " + size +
                             "\nicon: 📝\nparagraphs: 4\ntables: 3\nword_count: 10");
  EXPECT_EQ(info.metadata["size_bytes"], fs::file_size(file));
  EXPECT_EQ(info.metadata["file_path"], file.string());
  // create_doc and convert set this flag for the file they produce; looking at an existing file
  // must not.
  EXPECT_FALSE(info.metadata.contains("show_file_card"));
}

TEST_F(LocalPCDocs, ReadsWorkbooksSheetBySheet) {
  make("book.xlsx", MAKE_XLSX);
  struct Case {
    std::optional<std::string> sheet;
    std::string output;
  };
  // Rows are padded to the width of the sheet, so the empty row 3 of "First" becomes ",,,". Output
  // starts at A1 even when only B2 is filled, which gives ",\n,only". "Empty" is left out of the
  // whole-book text, and a sheet asked for by name comes without its heading. An unknown name
  // still succeeds, with the available sheets as the output.
  const std::vector<Case> cases = {
      {std::nullopt,
       "[Sheet: First]\nname,qty,price,ok\nЯблоко,3,3.5,TRUE\n,,,\nafter gap,,,\n\n[Sheet: Second]\n,\n,only"},
      {"Second", ",\n,only"},
      {"Missing", "Sheet 'Missing' not found. Available: First, Second, Empty"},
  };
  for (const auto& c : cases) {
    Json a = args({{"action", "read_doc"}, {"path", "book.xlsx"}});
    if (c.sheet) a["sheet"] = *c.sheet;
    const SkillResult r = call(a);
    ASSERT_TRUE(r.success) << a << " -> " << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << a;
  }
  const SkillResult info = call(args({{"action", "info"}, {"path", "book.xlsx"}}));
  ASSERT_TRUE(info.success) << info.error.value_or("");
  // The row count of 4 is that of "First", gap included; adding the two rows of "Second" would
  // give 6. The sheet names are printed here like a Python list, while the metadata holds a JSON
  // array.
  EXPECT_NE(info.output.find("\nicon: 📊\nsheets: ['First', 'Second', 'Empty']\nsheet_count: 3\nrows: 4"),
            std::string::npos)
      << info.output;
  EXPECT_EQ(info.metadata["sheets"], Json::array({"First", "Second", "Empty"}));

  make("raw.xlsx", MAKE_RAW_XLSX);
  const SkillResult raw = call(args({{"action", "read_doc"}, {"path", "raw.xlsx"}}));
  ASSERT_TRUE(raw.success) << raw.error.value_or("");
  // The runs "Hel" and "lo" join while the phonetic text is skipped, and formulas show their
  // cached values. Cells without a reference take the next column. Style 1 uses number format 14,
  // so 45306 becomes 2024-01-15; style 2 uses the custom format 164, and the half day gives
  // 12:00:00. Row 3 starts at B3, hence the leading comma, and is padded to four columns. Styles
  // must be looked up in cellXfs: entry 0 of cellStyleXfs is a date format and would turn the
  // plain 3 in C1 into a date.
  EXPECT_EQ(raw.output, "Hello,inline,3,\nab,TRUE,#N/A,2024-01-15\n,2024-01-15 12:00:00,,");
}

TEST_F(LocalPCDocs, ReadsCsvAndTextAndCutsLongText) {
  test::write_file((work() / "q.csv").string(), "name,note\r\n\"Smith, J\",\"said \"\"hi\"\"\"\r\n\"two\nlines\",x\r\n");
  SkillResult r = call(args({{"action", "read_doc"}, {"path", "q.csv"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Quotes are resolved and not put back: the comma in "Smith, J" and the line break in the last
  // record stand bare in the output. CRLF becomes LF and the final line end is dropped.
  EXPECT_EQ(r.output, "name,note\nSmith, J,said \"hi\"\ntwo\nlines,x");
  // The line break inside the quoted field makes three records into four lines.
  r = call(args({{"action", "info"}, {"path", "q.csv"}}));
  EXPECT_EQ(r.metadata["rows"], 4);  // text lines, not records

  std::string long_text;
  // A break follows every tenth word, and the loop overshoots before the resize trims the text to
  // 5000. It is all ASCII, so bytes and characters agree in the cut checked below.
  for (int i = 0; long_text.size() < 5000; ++i) long_text += "word" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  long_text.resize(5000);
  test::write_file((work() / "long.md").string(), long_text);
  r = call(args({{"action", "read_doc"}, {"path", "long.md"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, long_text.substr(0, 2000) + "\n... (truncated)");
  EXPECT_EQ(r.metadata["truncated"], true);

  // The extension is matched without regard to case and reported in lower case.
  test::write_file((work() / "page.HTML").string(), "<p>Hi</p>\r\n");
  r = call(args({{"action", "read_doc"}, {"path", "page.HTML"}}));
  EXPECT_EQ(r.output, "<p>Hi</p>\n");  // markup kept, line ends read as LF
  EXPECT_EQ(r.metadata["format"], ".html");

  test::write_file((work() / "notes.txt").string(), "one two\nthree\n");
  r = call(args({{"action", "info"}, {"path", "notes.txt"}}));
  // The empty piece after the last newline counts as a line, hence 3 for two lines of text; the
  // row count of the CSV file above does not include such a piece.
  EXPECT_NE(r.output.find("\nicon: 📃\nword_count: 3\nline_count: 3"), std::string::npos) << r.output;

  test::write_file((work() / "x.rtf").string(), "{}");
  expect_failure(args({{"action", "read_doc"}, {"path", "x.rtf"}}),
                 "Unsupported format: .rtf. Supported: .csv, .docx, .htm, .html, .json, .md, .pdf, .txt, .xlsx, .xml");
  expect_failure(args({{"action", "read_doc"}, {"path", "none.pdf"}}), "File not found: none.pdf");
  expect_failure(args({{"action", "read_doc"}}), "path is required for read_doc");
}

// Readers stop once the cut is certain and keep only what the cut can show; the result is the
// same as cutting the whole text.
TEST_F(LocalPCDocs, LongDocumentsAreCutAtTheLimit) {
  // One cell far longer than the limit, so the cut falls inside the very first value and the rest
  // of the sheet must not appear.
  const std::string cell(100000, 'c');
  make("wide.xlsx", MAKE_RAW_XLSX,
       {qstr("<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + cell +
             "</t></is></c><c r=\"B1\"><v>2</v></c></row><row r=\"2\"><c r=\"A2\"><v>3</v></c></row></sheetData></worksheet>")});
  // Each of these letters takes two bytes in UTF-8, which tells a cut by characters from a cut by
  // bytes.
  python("import sys, docx\nd = docx.Document()\nd.add_paragraph('short')\nd.add_paragraph('й' * 5000)\n"
         "d.add_table(rows=1, cols=1).cell(0, 0).text = 'tail'\nd.save(sys.argv[1])",
         {q(work() / "long.docx")});
  std::string rows, unquoted;
  // The quoted field comes back without its quotes, so the expected text is built separately, and
  // only as far as the cut can reach.
  for (int i = 0; i < 200000; ++i) {
    rows += std::to_string(i) + ",\"x,y\"\n";
    if (unquoted.size() < 4000) unquoted += std::to_string(i) + ",x,y\n";
  }
  test::write_file((work() / "big.csv").string(), rows);

  struct Case {
    std::string path;
    std::string head;  // the first 2000 characters
  };
  const std::vector<Case> cases = {
      {"wide.xlsx", cell.substr(0, 2000)},
      {"long.docx", "short\n" + [] {
         std::string s;
         // "short" and its newline take 6 characters, which leaves 1994 of the 2000.
         for (int i = 0; i < 1994; ++i) s += "й";
         return s;
       }()},
      {"big.csv", unquoted.substr(0, 2000)},
  };
  for (const auto& c : cases) {
    const SkillResult r = call(args({{"action", "read_doc"}, {"path", c.path}}));
    ASSERT_TRUE(r.success) << c.path << ": " << r.error.value_or("");
    EXPECT_EQ(r.output, c.head + "\n... (truncated)") << c.path;
    EXPECT_EQ(r.metadata["truncated"], true) << c.path;
  }
  // Counting still reads everything.
  EXPECT_EQ(call(args({{"action", "info"}, {"path", "big.csv"}})).metadata["rows"], 200000);
  EXPECT_EQ(call(args({{"action", "info"}, {"path", "wide.xlsx"}})).metadata["rows"], 2);
}

TEST_F(LocalPCDocs, CreatedPdfOpensElsewhereWithCyrillicHeadingsAndPages) {
  // Cyrillic and Greek are not covered by the standard PDF fonts, so the writer has to embed one
  // that has them, which the font checks further down confirm.
  std::string content = "# Отчёт за квартал\n## Ελληνικά и English\n### Итоги\n";
  std::string paragraph;
  for (int i = 0; i < 120; ++i) paragraph += "слово" + std::to_string(i) + " ";
  content += paragraph + "\n\n";
  for (int i = 0; i < 80; ++i) content += "Line " + std::to_string(i) + "\n";
  // The folder "out" does not exist yet and has to be created; the upper-case extension must still
  // select the PDF writer.
  const SkillResult r = call(args({{"action", "create_doc"}, {"path", "out/Report.PDF"}, {"content", content}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const fs::path file = work() / "out/Report.PDF";
  EXPECT_EQ(r.output, "Created Report.PDF (" + format_size(fs::file_size(file)) + ")");
  EXPECT_EQ(r.metadata["format"], ".pdf");
  EXPECT_EQ(r.metadata["size"], fs::file_size(file));
  EXPECT_EQ(r.metadata["show_file_card"], true);

  const std::string text = text_of(file);
  EXPECT_NE(text.find("Отчёт за квартал"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("Ελληνικά и English"), std::string::npos);
  // The long paragraph is wrapped into lines and loses nothing.
  EXPECT_NE(words_of(text).find(words_of(paragraph)), std::string::npos);
  // The last line of the content, which shows that nothing was lost at the end when the text ran
  // over several pages.
  EXPECT_NE(text.find("Line 79"), std::string::npos);

  const Ran fonts = run_program("pdffonts", {q(file)});
  EXPECT_NE(fonts.out.find("DejaVuSans-Bold"), std::string::npos) << fonts.out;
  // The comma keeps the DejaVuSans-Bold row from satisfying this search too.
  EXPECT_NE(fonts.out.find("DejaVuSans,"), std::string::npos) << fonts.out;
  for (const std::string& line : {std::string("DejaVuSans-Bold"), std::string("DejaVuSans,")}) {
    const std::string row = fonts.out.substr(fonts.out.find(line));
    // The text is cut at the end of the row so that the columns of another font cannot answer for
    // this one.
    EXPECT_NE(row.substr(0, row.find('\n')).find(" yes "), std::string::npos) << "not embedded: " << row;
  }
  const Ran info = run_program("pdfinfo", {q(file)});
  // PDF sizes are in points of 1/72 inch: 210 mm / 25.4 * 72 = 595.276 and 297 mm / 25.4 * 72 =
  // 841.89.
  EXPECT_NE(info.out.find("595.276 x 841.89"), std::string::npos) << info.out;  // A4
  EXPECT_EQ(info.out.find("Pages:           1\n"), std::string::npos) << "the long text must break into pages";

  const SkillResult back = call(args({{"action", "read_doc"}, {"path", "out/Report.PDF"}, {"pages", "1"}}));
  ASSERT_TRUE(back.success) << back.error.value_or("");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The heading comes back without its # mark.
  EXPECT_EQ(back.output.rfind("--- Page 1 ---\nОтчёт за квартал\n", 0), 0u) << back.output.substr(0, 200);
}

TEST_F(LocalPCDocs, CreatedDocxAndXlsxOpenInOtherReaders) {
  SkillResult r = call(args({{"action", "create_doc"},
                             {"path", "memo.docx"},
                             {"content", "# Отчёт\n## Part two\n### Детали\nBody text\twith a tab\n\n  Plain *stars*  "}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const std::string paragraphs = python(
      "import sys, docx\nfor p in docx.Document(sys.argv[1]).paragraphs: print(p.style.name + '|' + p.text)",
      {q(work() / "memo.docx")});
  // One to three # marks select the heading styles, an empty line makes no paragraph, and blanks
  // at the ends are trimmed. The tab inside the line and the asterisks stay as they are.
  EXPECT_EQ(paragraphs,
            "Heading 1|Отчёт\nHeading 2|Part two\nHeading 3|Детали\nNormal|Body text\twith a tab\nNormal|Plain *stars*\n");

  // Content for a workbook is parsed as CSV: blanks around a field are trimmed, a quoted comma
  // stays inside one cell, and a doubled quote becomes a single one. The empty field leaves its
  // cell unset, which openpyxl reports as None.
  r = call(args({{"action", "create_doc"}, {"path", "t.xlsx"}, {"content", "name, qty\n\"Smith, J\", 3 \n,\"x\"\"y\""}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const std::string cells = python(
      "import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
      "for row in ws.iter_rows(values_only=True): print(repr(row))",
      {q(work() / "t.xlsx")});
  EXPECT_EQ(cells, "('name', 'qty')\n('Smith, J', '3')\n(None, 'x\"y')\n");  // numbers stay text

  r = call(args({{"action", "create_doc"}, {"path", "plain.txt"}, {"content", "a\nб\n"}}));
  ASSERT_TRUE(r.success);
  // The size is in bytes: the Cyrillic letter takes two, the "a" and the two newlines one each,
  // which makes 5.
  EXPECT_EQ(r.output, "Created plain.txt (5 B)");
  EXPECT_EQ(test::read_file((work() / "plain.txt").string()), "a\nб\n");

  // Fewer formats can be written than read: .htm, .html, .json and .xml appear only in the list
  // for reading.
  expect_failure(args({{"action", "create_doc"}, {"path", "x.html"}, {"content", "x"}}),
                 "Unsupported write format: .html. Supported: .csv, .docx, .md, .pdf, .txt, .xlsx");
  // Empty content is refused just like a missing argument.
  expect_failure(args({{"action", "create_doc"}, {"path", "x.pdf"}, {"content", ""}}), "content is required for create_doc");
  expect_failure(args({{"action", "create_doc"}, {"content", "x"}}), "path is required for create_doc");
}

TEST_F(LocalPCDocs, ConvertHandsTheReadTextToTheWriter) {
  std::string long_md;
  for (int i = 0; long_md.size() < 5000; ++i) long_md += "w" + std::to_string(i) + (i % 12 == 11 ? "\n" : " ");
  test::write_file((work() / "long.md").string(), long_md);
  SkillResult r = call(args({{"action", "convert"}, {"path", "long.md"}, {"target_path", "sub/long.pdf"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const fs::path pdf = work() / "sub/long.pdf";
  EXPECT_EQ(r.output, "Converted long.md -> long.pdf (" + format_size(fs::file_size(pdf)) + ")");
  EXPECT_EQ(r.metadata["file_path"], pdf.string());
  EXPECT_EQ(r.metadata["source_format"], ".md");
  EXPECT_EQ(r.metadata["format"], ".pdf");
  EXPECT_EQ(r.metadata["show_file_card"], true);
  // The whole source arrives, not what read_doc shows of it.
  EXPECT_EQ(words_of(text_of(pdf)), words_of(long_md));

  make("book.xlsx", MAKE_XLSX);
  r = call(args({{"action", "convert"}, {"path", "book.xlsx"}, {"target_path", "second.csv"}, {"sheet", "Second"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // A single sheet arrives without a "[Sheet: ...]" heading, which would otherwise become a row of
  // the CSV file.
  EXPECT_EQ(test::read_file((work() / "second.csv").string()), ",\n,only");

  test::write_file((work() / "empty.txt").string(), "");
  test::write_file((work() / "old.DOC").string(), "x");
  // Reading an empty file works; it is the write step that refuses, which is why the message
  // speaks of create_doc.
  expect_failure(args({{"action", "convert"}, {"path", "empty.txt"}, {"target_path", "e.pdf"}}),
                 "content is required for create_doc");
  // These messages repeat the extension as it was typed, unlike the format in the metadata, which
  // is in lower case.
  expect_failure(args({{"action", "convert"}, {"path", "old.DOC"}, {"target_path", "n.pdf"}}), "Cannot read format: .DOC");
  expect_failure(args({{"action", "convert"}, {"path", "long.md"}, {"target_path", "n.HTML"}}),
                 "Cannot write format: .HTML");
  expect_failure(args({{"action", "convert"}, {"path", "gone.md"}, {"target_path", "n.pdf"}}), "Source not found: gone.md");
  expect_failure(args({{"action", "convert"}, {"path", "long.md"}}), "target_path is required for convert");
}

TEST_F(LocalPCDocs, ConvertCarriesTheWholeSourceToEveryFormat) {
  // Far past read_doc's cut; one line a paragraph, a row, a cell.
  std::vector<std::string> lines;
  std::string source;
  for (int i = 1; i <= 150; ++i) {
    // The lines must stay free of commas: the workbook writer would split them over several cells,
    // and the check below reads only the first cell of each row.
    lines.push_back("Line " + std::to_string(i) + " alpha bravo charlie delta echo foxtrot golf");
    source += lines.back() + "\n";
  }
  // Guards the premise of the test. The 150 lines come to 7842 bytes; if the limit grew past a
  // third of that, the source would no longer be clearly longer than what read_doc shows.
  ASSERT_GT(source.size(), 3u * settings::MAX_TOOL_RESULT_LENGTH);
  test::write_file((work() / "long.md").string(), source);
  const std::string joined = join_lines(lines);
  // What each target holds, as other readers see it.
  const std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> targets = {
      {"out.txt", [](const fs::path& p) { return test::read_file(p.string()); }},
      {"out.md", [](const fs::path& p) { return test::read_file(p.string()); }},
      {"out.csv", [](const fs::path& p) { return test::read_file(p.string()); }},
      {"out.docx",
       [](const fs::path& p) {
         return python("import sys, docx\nprint('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))",
                       {q(p)});
       }},
      {"out.xlsx",
       [](const fs::path& p) {
         return python("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
                       "print('\\n'.join(str(r[0]) for r in ws.iter_rows(values_only=True)))",
                       {q(p)});
       }},
      {"out.pdf", [this](const fs::path& p) { return words_of(text_of(p)); }},
  };
  for (const auto& [name, contents] : targets) {
    const SkillResult r = call(args({{"action", "convert"}, {"path", "long.md"}, {"target_path", name}}));
    ASSERT_TRUE(r.success) << name << ": " << r.error.value_or("");
    const std::string got = contents(work() / name);
    // print() adds one newline to the text from python-docx and openpyxl, so the joined lines get
    // one too. Plain formats must equal the source byte for byte, while a PDF is compared by words
    // because its line breaks depend on the layout.
    if (name == "out.pdf") EXPECT_EQ(got, words_of(source)) << name;
    else if (name == "out.docx" || name == "out.xlsx") EXPECT_EQ(got, joined + "\n") << name;
    else EXPECT_EQ(got, source) << name;
  }

  // A source longer than convert carries fails rather than arriving cut: a sparse file, so
  // the test costs no disk.
  {
    // The temporary stream creates an empty file and closes it at the end of the statement, so
    // that resize_file finds something to extend.
    std::ofstream(work() / "huge.txt") << "";
  }
  // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB, and the added part reads back as
  // zeros.
  fs::resize_file(work() / "huge.txt", std::uintmax_t{64} << 20);
  SkillResult r = call(args({{"action", "convert"}, {"path", "huge.txt"}, {"target_path", "huge.md"}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.value_or("").rfind("Too large to convert: ", 0), 0u) << r.error.value_or("");
  // The refusal has to come before the target is opened, or an empty huge.md would be left behind.
  EXPECT_FALSE(fs::exists(work() / "huge.md"));
}

TEST_F(LocalPCDocs, ConvertRefusesATargetThatIsTheSource) {
  const std::string source = "# Title\n" + std::string(3000, 'x') + "\n";
  test::write_file((work() / "self.md").string(), source);
  fs::create_directories(work() / "sub");
  fs::create_symlink(work() / "self.md", work() / "alias.txt");
  // A hard link has a path of its own that does not resolve to self.md, so comparing cleaned-up or
  // canonical paths would miss it; the two names agree only in the file they refer to.
  fs::create_hard_link(work() / "self.md", work() / "hard.csv");
  // Covers the plain name, a detour through "sub", the absolute path, the symbolic link and the
  // hard link. The last two also have other extensions, so a different format must not let them
  // pass.
  const std::vector<std::string> targets = {"self.md", "./sub/../self.md", work().string() + "/self.md", "alias.txt",
                                            "hard.csv"};
  for (const std::string& target : targets) {
    const SkillResult r = call(args({{"action", "convert"}, {"path", "self.md"}, {"target_path", target}}));
    EXPECT_FALSE(r.success) << target;
    EXPECT_EQ(r.error.value_or(""), "Cannot convert a file onto itself: " + target + " is the source self.md");
    // Checked after each attempt, because opening the target for writing would already have
    // emptied the source.
    EXPECT_EQ(test::read_file((work() / "self.md").string()), source) << target;
  }
  // Through a link as the source, onto the file it names.
  const SkillResult r = call(args({{"action", "convert"}, {"path", "alias.txt"}, {"target_path", "self.md"}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(test::read_file((work() / "self.md").string()), source);
}

TEST_F(LocalPCDocs, InfoOfAFolderAndOfSizes) {
  fs::create_directories(work() / "folder");
  SkillResult r = call(args({{"action", "info"}, {"path", "folder"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  struct stat st {};
  // The size of a directory depends on the file system, and fs::file_size does not accept
  // directories, so the expected value is taken from stat.
  ASSERT_EQ(::stat((work() / "folder").c_str(), &st), 0);
  EXPECT_EQ(r.output, "name: folder\nformat: \nsize: " + format_size(static_cast<std::uint64_t>(st.st_size)) +
                          "\nicon: 📁");

  // One byte short of 1 MiB. The unit is chosen before rounding, so 1048575 / 1024 = 1023.999 is
  // shown as "1024.0 KB" and not as a megabyte. The extension is unknown, so the output has
  // neither counts nor an icon of its own.
  test::write_file((work() / "blob.bin").string(), std::string(1048575, 'a'));
  r = call(args({{"action", "info"}, {"path", "blob.bin"}}));
  EXPECT_EQ(r.output, "name: blob.bin\nformat: .bin\nsize: 1024.0 KB\nicon: 📁");
  EXPECT_EQ(r.metadata["size_bytes"], 1048575);
  expect_failure(args({{"action", "info"}, {"path", "nothing"}}), "File not found: nothing");
  expect_failure(args({{"action", "info"}}), "path is required for info");
}

TEST_F(LocalPCDocs, DamagedFilesAndSpecialFilesFailClearly) {
  make("three.pdf", MAKE_PDF, {"Alpha", "Bravo", "Charlie"});
  const std::string whole = test::read_file((work() / "three.pdf").string());
  // The cross-reference table and the trailer stand at the end of a PDF, so the first half has
  // neither.
  test::write_file((work() / "cut.pdf").string(), whole.substr(0, whole.size() / 2));
  test::write_file((work() / "text.pdf").string(), "just some text, not a PDF");
  test::write_file((work() / "text.xlsx").string(), "a,b\n1,2\n");
  // A sound ZIP archive without the main document part: opening the container is not enough to
  // accept a file as DOCX.
  python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('hello.txt', 'hi')",
         {q(work() / "other.docx")});
  // The cell element is never closed, so the package opens and the XML of the sheet fails.
  make("broken.xlsx", MAKE_RAW_XLSX,
       {"<worksheet><sheetData><row><c><v>1</v></row></sheetData></worksheet>"});
  std::string deep = "<w:document xmlns:w=\"x\"><w:body>";
  // Five thousand paragraphs opened inside one another and never closed: the reader must end with
  // an error and not run out of stack on the depth.
  for (int i = 0; i < 5000; ++i) deep += "<w:p>";
  python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('word/document.xml', sys.argv[2])",
         {q(work() / "deep.docx"), qstr(deep)});
  make("letter.xlsx", MAKE_DOCX);  // office documents of the other kind
  make("sheet.docx", MAKE_XLSX);
  // Opening a FIFO for reading blocks until a writer appears, so the server has to look at the
  // kind of file before it opens it, or the calls below would hang.
  ASSERT_EQ(::mkfifo((work() / "pipe.pdf").c_str(), 0600), 0);

  struct Case {
    Json arguments;
    std::string error_start;
  };
  // Only the start of each message is compared. The wording separates a file that is not of the
  // named format from one that is but has broken content, and "Not a file" applies to create_doc
  // as well, which must not write into the pipe.
  const std::vector<Case> cases = {
      {args({{"action", "read_doc"}, {"path", "cut.pdf"}}), "Cannot read the PDF cut.pdf"},
      {args({{"action", "info"}, {"path", "text.pdf"}}), "Cannot read the PDF text.pdf"},
      {args({{"action", "read_doc"}, {"path", "text.xlsx"}}), "Not a valid XLSX file: text.xlsx"},
      {args({{"action", "info"}, {"path", "other.docx"}}), "Not a valid DOCX file: other.docx (no word/document.xml)"},
      {args({{"action", "read_doc"}, {"path", "broken.xlsx"}}), "Damaged XLSX file: broken.xlsx"},
      {args({{"action", "read_doc"}, {"path", "deep.docx"}}), "Damaged DOCX file: deep.docx"},
      {args({{"action", "read_doc"}, {"path", "sheet.docx"}}), "Not a valid DOCX file: sheet.docx"},
      {args({{"action", "info"}, {"path", "letter.xlsx"}}), "Not a valid XLSX file: letter.xlsx"},
      {args({{"action", "read_doc"}, {"path", "pipe.pdf"}}), "Not a file: pipe.pdf"},
      {args({{"action", "info"}, {"path", "pipe.pdf"}}), "Not a file: pipe.pdf"},
      {args({{"action", "create_doc"}, {"path", "pipe.pdf"}, {"content", "x"}}), "Not a file: pipe.pdf"},
  };
  for (const auto& c : cases) {
    const SkillResult r = call(c.arguments);
    EXPECT_FALSE(r.success) << c.arguments;
    EXPECT_EQ(r.error.value_or("").rfind(c.error_start, 0), 0u) << c.arguments << " -> " << r.error.value_or("");
  }
  // The server took all of it in its stride.
  EXPECT_TRUE(call(args({{"action", "read_doc"}, {"path", "three.pdf"}})).success);
}

}  // namespace
