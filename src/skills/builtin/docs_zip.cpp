/*
 * Opens an OOXML package as a zip archive and gives access to its parts by name, with a limit on
 * how much each may inflate to. Opening a part looks up its entry and checks the recorded size,
 * and reading then counts the bytes that really come out. Relationship parts go through the same
 * route and turn ids into part names resolved from the archive root, which is how callers get from
 * the main part to the others. Failures become DocError messages that name the format and the file
 * as shown to the user.
 */
#include "skills/builtin/docs_zip.h"

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

namespace korvex::docs {

namespace {

// Relationship and structural parts are small; a larger one is not a document we made sense of.
constexpr std::size_t RELS_CAP = 4u << 20;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A relationship target resolved against the source part's folder: "/" starts at the root,
// "." and ".." steps are applied.
std::string resolve_target(std::string_view folder, std::string_view target) {
  // From folder "xl/worksheets", "../media/a.png" becomes "xl/media/a.png", while "/xl/styles.xml"
  // ignores the folder and becomes "xl/styles.xml".
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                            : (folder.empty() ? "" : std::string(folder) + "/") +
                                                                  std::string(target);
  std::vector<std::string> steps;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = joined.find('/', start);
    const std::string step = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (step == "..") {
      // A ".." with nothing left to remove is dropped, so a target cannot climb above the archive
      // root.
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : steps) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace

// "xl/workbook.xml" gives "xl"; a part at the root gives an empty folder.
std::string part_folder(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

ZipPackage::ZipPackage(const fs::path& path, const std::string& shown, std::string format)
    : shown_(shown), format_(std::move(format)) {
  const int fd = open_regular(path, shown);
  int error = 0;
  zip_ = zip_fdopen(fd, 0, &error);
  if (!zip_) {
#ifdef _WIN32
    // libzip takes over the descriptor only when zip_fdopen succeeds, so after a failure it still
    // has to be closed here. The destructor does not run for a constructor that throws.
    _close(fd);
#else
    ::close(fd);
#endif
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw invalid(why);
  }
}

ZipPackage::~ZipPackage() {
  // Discarding closes the archive without writing anything back, which suits a package that is
  // just read.
  if (zip_) zip_discard(zip_);
}

DocError ZipPackage::damaged(const std::string& detail) const {
  return DocError("Damaged " + format_ + " file: " + shown_ + " (" + detail + ")");
}

DocError ZipPackage::invalid(const std::string& detail) const {
  return DocError("Not a valid " + format_ + " file: " + shown_ + " (" + detail + ")");
}

bool ZipPackage::has(std::string_view part) const {
  // The lookup ignores case, as in open, because OOXML part names are equivalent regardless of
  // ASCII case.
  return zip_name_locate(zip_, std::string(part).c_str(), ZIP_FL_NOCASE) >= 0;
}

// The returned part reads through this package's archive handle, so it must not be used after the
// package is destroyed.
std::unique_ptr<ZipPackage::Part> ZipPackage::open(std::string_view part, std::size_t cap) const {
  const std::string name(part);
  const zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) throw invalid("no " + name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) throw damaged(name + ": " + zip_strerror(zip_));
  // The size written in the archive is checked before anything is inflated; the read itself
  // stops at the same limit in case the archive lies about it.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > cap)
    throw DocError(format_ + " part " + name + " is too large to read (" + std::to_string(st.size) +
                   " bytes uncompressed, the limit is " + std::to_string(cap) + ")");
  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!file) throw damaged(name + ": " + zip_strerror(zip_));
  return std::unique_ptr<Part>(new Part(*this, file, name, cap));
}

ZipPackage::Part::~Part() { zip_fclose(file_); }

// Returns 0 at the end of the part. The total is checked after each read, so at most one buffer
// beyond the limit is inflated before the error.
std::size_t ZipPackage::Part::read(char* buffer, std::size_t size) {
  const zip_int64_t got = zip_fread(file_, buffer, size);
  if (got < 0) throw package_.damaged(name_ + ": " + zip_file_strerror(file_));
  read_ += static_cast<std::size_t>(got);
  if (read_ > cap_)
    throw DocError(package_.format_ + " part " + name_ + " is too large to read (more than " + std::to_string(cap_) +
                   " bytes uncompressed)");
  return static_cast<std::size_t>(got);
}

std::vector<ZipPackage::Relationship> ZipPackage::relationships(std::string_view source_part) const {
  const std::string folder = part_folder(source_part);
  const std::string file(source_part.substr(folder.empty() ? 0 : folder.size() + 1));
  // Relationships sit in a "_rels" folder beside their source: "xl/workbook.xml" has
  // "xl/_rels/workbook.xml.rels", and the empty source, meaning the package itself, has
  // "_rels/.rels".
  const std::string rels = (folder.empty() ? "" : folder + "/") + "_rels/" + file + ".rels";
  std::vector<Relationship> out;
  if (!has(rels)) return out;
  read_xml(rels, RELS_CAP, [&](XmlStream& xml, XmlStream::Event event) {
    if (event == XmlStream::Event::start && xml.name() == "Relationship") {
      // External targets are addresses outside the archive; resolving one as a part name would
      // make no sense.
      if (xml.attribute("TargetMode").value_or("") == "External") return true;
      Relationship r;
      r.id = std::string(xml.attribute("Id").value_or(""));
      r.type = std::string(xml.attribute("Type").value_or(""));
      r.target = resolve_target(folder, xml.attribute("Target").value_or(""));
      out.push_back(std::move(r));
    }
    return true;
  });
  return out;
}

// The fallback is returned without checking that it exists, so callers test it with has, as
// load_workbook does.
std::string ZipPackage::main_part(std::string_view fallback) const {
  for (const Relationship& r : relationships("")) {
    if (ends_with(r.type, "/officeDocument") && has(r.target)) return r.target;
  }
  return std::string(fallback);
}

}  // namespace korvex::docs
