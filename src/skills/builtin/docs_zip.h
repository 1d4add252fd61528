#pragma once
// Reading the parts of an OOXML package (a ZIP archive) with bounded memory: every part is
// checked against a size limit before it is inflated, and large parts are streamed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "skills/builtin/docs_formats.h"
#include "skills/utils/xml_stream.h"

namespace korvex::docs {

class ZipPackage {
 public:
  // `format` names the kind of document in messages ("DOCX", "XLSX").
  ZipPackage(const fs::path& path, const std::string& shown, std::string format);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  bool has(std::string_view part) const;

  // One part read as it inflates, never more than `cap` bytes.
  class Part {
   public:
    ~Part();
    std::size_t read(char* buffer, std::size_t size);

   private:
    friend class ZipPackage;
    Part(const ZipPackage& package, zip_file_t* file, std::string name, std::size_t cap)
        : package_(package), file_(file), name_(std::move(name)), cap_(cap) {}
    const ZipPackage& package_;
    zip_file_t* file_;
    std::string name_;
    std::size_t cap_;
    std::size_t read_ = 0;
  };
  // Throws DocError when the part is missing or larger than `cap`.
  std::unique_ptr<Part> open(std::string_view part, std::size_t cap) const;

  // Streams a part as XML; throws DocError naming the part for XML that is not well formed.
  // `visit` returns false to stop early.
  template <typename Visit>
  void read_xml(std::string_view part, std::size_t cap, Visit visit) const {
    std::unique_ptr<Part> stream = open(part, cap);
    Part* raw = stream.get();
    try {
      XmlStream xml([raw](char* buffer, std::size_t size) { return raw->read(buffer, size); });
      for (;;) {
        const XmlStream::Event event = xml.next();
        if (event == XmlStream::Event::done) break;
        if (!visit(xml, event)) break;
      }
    } catch (const XmlError& e) {
      throw damaged(std::string(part) + ": " + e.what());
    }
  }

  // The relationships of a part ("" for the package itself): Id, Type and the target part
  // resolved to a name inside the package.
  struct Relationship {
    std::string id;
    std::string type;
    std::string target;
  };
  std::vector<Relationship> relationships(std::string_view source_part) const;
  // The package's main document part (the officeDocument relationship), or `fallback`.
  std::string main_part(std::string_view fallback) const;

  DocError damaged(const std::string& detail) const;
  DocError invalid(const std::string& detail) const;

 private:
  zip_t* zip_ = nullptr;
  std::string shown_;
  std::string format_;
};

// Folder part of a part name ("xl/workbook.xml" -> "xl").
std::string part_folder(std::string_view part);

}  // namespace korvex::docs
