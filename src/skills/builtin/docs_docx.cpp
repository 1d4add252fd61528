// DOCX: our streaming reader of the main document part, and a writer that builds the package
// with pugixml and libzip.
#include <cstdint>
#include <sstream>

#include <pugixml.hpp>
#include <zip.h>

#include "common/paths.h"
#include "common/text.h"
#include "skills/builtin/docs_formats.h"
#include "skills/builtin/docs_zip.h"

namespace korvex::docs {

namespace {

constexpr std::size_t DOCUMENT_CAP = 512u << 20;

bool stopped(Stop stop) { return stop && stop->load(); }

// What the body holds, in the shape the actions need. Collecting text is optional: counting
// needs only the figures.
struct BodyVisitor {
  virtual ~BodyVisitor() = default;
  // A paragraph directly in the body, with its text (cut at the walk's text limit) and the
  // number of its words (counted over the whole text).
  virtual bool body_paragraph(std::string text, long long words) = 0;
  // A table directly in the body, as rows of cell texts.
  virtual bool table(std::vector<std::vector<std::string>> rows) = 0;
};

// Walks word/document.xml once. Paragraph text is the text of its runs (tabs and line breaks
// included); text boxes and alternative renderings inside a paragraph are left out, as are
// tables nested in cells (a cell's text is its own paragraphs, joined by line feeds).
// Paragraph texts are kept only up to `text_cap` bytes: a reader that cuts its result needs
// no more, and a hostile paragraph cannot grow without bound.
void walk_body(const fs::path& path, const std::string& shown, BodyVisitor& visitor, std::size_t text_cap, Stop stop) {
  const ZipPackage zip(path, shown, "DOCX");
  const std::string main = zip.main_part("word/document.xml");
  if (!zip.has(main)) throw zip.invalid("no word/document.xml");

  std::size_t body = 0;       // depth of <w:body>
  std::size_t table = 0;      // depth of the body-level <w:tbl> being read
  std::size_t paragraph = 0;  // depth of the paragraph being collected
  std::size_t run = 0;        // depth of the run inside it
  std::size_t skip = 0;       // depth of a subtree left out
  bool in_text = false;
  bool in_body_paragraph = false;
  std::string text;
  WordCounter words;
  auto append = [&](std::string_view piece) {
    words.feed(piece);
    if (text.size() < text_cap) text.append(piece.substr(0, text_cap - text.size()));
  };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> cell_paragraphs;
  std::size_t table_bytes = 0;  // text kept of the current table
  long long events = 0;

  zip.read_xml(main, DOCUMENT_CAP, [&](XmlStream& xml, XmlStream::Event event) -> bool {
    if (++events % 65536 == 0 && stopped(stop)) throw DocError("Cancelled");
    const std::string_view name = xml.name();
    const std::size_t depth = xml.depth();
    if (skip) {
      if (event == XmlStream::Event::end && depth + 1 == skip) skip = 0;
      return true;
    }
    if (event == XmlStream::Event::start) {
      if (!body) {
        // Another kind of office document under this name.
        if (depth == 1 && name != "document") throw zip.invalid(main + " is not a word-processing document");
        if (name == "body") body = depth;
        return true;
      }
      if (paragraph) {
        if (name == "txbxContent" || name == "Fallback" || name == "p" || name == "tbl") {
          skip = depth;
        } else if (name == "r") {
          if (!run) run = depth;
        } else if (run && name == "t") {
          in_text = true;
        } else if (run && (name == "tab" || name == "ptab")) {
          append("\t");
        } else if (run && name == "br") {
          if (xml.attribute("type").value_or("textWrapping") == "textWrapping") append("\n");
        } else if (run && name == "cr") {
          append("\n");
        } else if (run && name == "noBreakHyphen") {
          append("-");
        }
        return true;
      }
      if (name == "p" && (depth == body + 1 || (table && depth == table + 3))) {
        paragraph = depth;
        in_body_paragraph = depth == body + 1;
        text.clear();
        words = WordCounter();
      } else if (name == "tbl" && depth == body + 1) {
        table = depth;
        rows.clear();
        table_bytes = 0;
      } else if (table && name == "tr" && depth == table + 1) {
        // Rows past the text limit are not kept (only their table is counted).
        if (table_bytes < text_cap) rows.emplace_back();
        ++table_bytes;
      } else if (table && name == "tc" && depth == table + 2) {
        cell_paragraphs.clear();
      } else if (table && depth > table + 2 && name == "tbl") {
        skip = depth;  // a table inside a cell
      }
      return true;
    }
    if (event == XmlStream::Event::text) {
      if (paragraph && in_text) append(xml.text());
      return true;
    }
    // An end tag: `depth` is the parent's depth now.
    if (paragraph) {
      if (name == "t") in_text = false;
      else if (name == "r" && depth + 1 == run) run = 0;
      else if (name == "p" && depth + 1 == paragraph) {
        paragraph = 0;
        run = 0;
        in_text = false;
        if (in_body_paragraph) {
          words.boundary();
          if (!visitor.body_paragraph(std::move(text), words.count())) return false;
        } else {
          if (table_bytes < text_cap) {
            table_bytes += text.size() + 1;
            cell_paragraphs.push_back(std::move(text));
          }
        }
        text.clear();
      }
      return true;
    }
    if (table && name == "tc" && depth == table + 1) {
      std::string cell;
      for (std::size_t i = 0; i < cell_paragraphs.size(); ++i) cell += (i ? "\n" : "") + cell_paragraphs[i];
      if (!rows.empty() && table_bytes < text_cap) {
        table_bytes += 3;
        rows.back().push_back(std::move(cell));
      }
    } else if (table && name == "tbl" && depth + 1 == table) {
      table = 0;
      if (!visitor.table(std::move(rows))) return false;
      rows.clear();
    } else if (body && name == "body" && depth + 1 == body) {
      return false;
    }
    return true;
  });
}

}  // namespace

std::string read_docx_text(const fs::path& path, const std::string& shown, std::size_t limit, Stop stop) {
  struct Reader : BodyVisitor {
    std::size_t limit;
    std::string out;
    std::size_t chars = 0;
    std::vector<std::string> tables;  // parts after all paragraphs
    std::size_t table_chars = 0;
    long long table_number = 0;
    void add(std::string_view piece) {
      if (!out.empty()) {
        out += '\n';
        ++chars;
      }
      out += piece;
      chars += char_count(piece);
    }
    bool body_paragraph(std::string text, long long) override {
      if (trim(text).empty()) return true;
      add(text);
      // Tables come after every paragraph, so past the limit nothing more can show.
      return chars <= limit;
    }
    bool table(std::vector<std::vector<std::string>> rows) override {
      ++table_number;
      // Paragraphs after this table still come before it, so the walk goes on; tables past
      // the limit are only counted.
      if (rows.empty() || table_chars > limit) return true;
      std::string part = "\n[Table " + std::to_string(table_number) + "]\n";
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r) part += '\n';
        for (std::size_t c = 0; c < rows[r].size(); ++c) part += (c ? " | " : "") + trim(rows[r][c]);
      }
      table_chars += char_count(part) + 1;
      tables.push_back(std::move(part));
      return true;
    }
  } reader;
  reader.limit = limit;
  // Past the limit a text changes nothing kept; room for the limit in four-byte characters.
  walk_body(path, shown, reader, limit > (SIZE_MAX - 8) / 4 ? SIZE_MAX : 4 * (limit + 2), stop);
  for (const std::string& t : reader.tables) reader.add(t);
  if (reader.out.empty()) return "(empty document)";
  return reader.out;
}

DocxStats docx_stats(const fs::path& path, const std::string& shown, Stop stop) {
  struct Counter : BodyVisitor {
    DocxStats stats;
    bool body_paragraph(std::string, long long words) override {
      ++stats.paragraphs;
      stats.words += words;
      return true;
    }
    bool table(std::vector<std::vector<std::string>>) override {
      ++stats.tables;
      return true;
    }
  } counter;
  walk_body(path, shown, counter, 0, stop);
  return counter.stats;
}

// ---- writing ----

namespace {

constexpr const char* CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/></Types>)";

constexpr const char* PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>)";

constexpr const char* DOCUMENT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";

constexpr const char* CORE_PROPS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title></dc:title><dc:creator>Korvex</dc:creator></cp:coreProperties>)";

constexpr const char* APP_PROPS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Korvex</Application></Properties>)";

// Word's own names for the built-in styles ("heading 1" shows as "Heading 1"), so that the
// headings work as headings: in the navigation pane, outlines and tables of contents.
constexpr const char* STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style><w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style><w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style><w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="480" w:after="0"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="365F91"/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="200" w:after="0"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="4F81BD"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="heading 3"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="200" w:after="0"/><w:outlineLvl w:val="2"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="4F81BD"/></w:rPr></w:style></w:styles>)";

// Characters XML 1.0 cannot carry (most C0 controls, U+FFFE, U+FFFF) are left out; Word
// refuses a document that holds them.
std::string xml_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// A paragraph with its text in runs; tabs become tab elements as Word writes them.
void add_paragraph(pugi::xml_node body, std::string_view style, const std::string& text) {
  pugi::xml_node p = body.append_child("w:p");
  if (!style.empty()) {
    pugi::xml_node style_node = p.append_child("w:pPr").append_child("w:pStyle");
    style_node.append_attribute("w:val") = std::string(style).c_str();
  }
  pugi::xml_node r = p.append_child("w:r");
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', start);
    const std::string piece = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (!piece.empty()) {
      pugi::xml_node t = r.append_child("w:t");
      t.append_attribute("xml:space") = "preserve";
      t.text().set(piece.c_str());
    }
    if (tab == std::string::npos) break;
    r.append_child("w:tab");
    start = tab + 1;
  }
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string document_xml(std::string_view content) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("w:document");
  root.append_attribute("xmlns:w") = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  root.append_attribute("xmlns:r") = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  pugi::xml_node body = root.append_child("w:body");

  const std::string safe = xml_safe(content);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = safe.find('\n', start);
    const std::string line = trim(std::string_view(safe).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (line.rfind("### ", 0) == 0) add_paragraph(body, "Heading3", line.substr(4));
    else if (line.rfind("## ", 0) == 0) add_paragraph(body, "Heading2", line.substr(3));
    else if (line.rfind("# ", 0) == 0) add_paragraph(body, "Heading1", line.substr(2));
    else if (!line.empty()) add_paragraph(body, "", line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A4 portrait with margins of 2 cm, in twentieths of a point.
  pugi::xml_node sect = body.append_child("w:sectPr");
  pugi::xml_node size = sect.append_child("w:pgSz");
  size.append_attribute("w:w") = "11906";
  size.append_attribute("w:h") = "16838";
  pugi::xml_node margins = sect.append_child("w:pgMar");
  for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"}) margins.append_attribute(side) = "1134";
  margins.append_attribute("w:header") = "708";
  margins.append_attribute("w:footer") = "708";
  margins.append_attribute("w:gutter") = "0";

  StringWriter writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + writer.out;
}

}  // namespace

void write_docx(const fs::path& path, std::string_view content) {
  const std::string document = document_xml(content);
  ReplacingFile file(path);
  const std::string temp = path_text(file.temp());
  int error = 0;
  zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw DocError("Cannot create the DOCX file: " + why);
  }
  // libzip reads the buffers only when the archive is closed: they live until then.
  const std::vector<std::pair<const char*, std::string_view>> parts = {
      {"[Content_Types].xml", CONTENT_TYPES}, {"_rels/.rels", PACKAGE_RELS},
      {"docProps/core.xml", CORE_PROPS},      {"docProps/app.xml", APP_PROPS},
      {"word/document.xml", document},        {"word/_rels/document.xml.rels", DOCUMENT_RELS},
      {"word/styles.xml", STYLES}};
  for (const auto& [name, data] : parts) {
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    if (!source || zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      if (source) zip_source_free(source);
      const std::string why = zip_strerror(zip);
      zip_discard(zip);
      throw DocError("Cannot write the DOCX file: " + why);
    }
  }
  if (zip_close(zip) != 0) {
    const std::string why = zip_strerror(zip);
    zip_discard(zip);
    throw DocError("Cannot write the DOCX file: " + why);
  }
  file.commit();
}

}  // namespace korvex::docs
