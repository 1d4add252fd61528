// Document actions of local_pc: reading PDF, DOCX, XLSX, CSV and text files as text, creating
// documents from text, converting between formats, and a file's vital statistics.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>


#include "common/files.h"
#include "common/paths.h"
#include "common/size_text.h"
#include "common/text.h"
#include "common/text_io.h"
#include "common/truncate.h"
#include "config/settings.h"
#include "skills/builtin/docs_formats.h"
#include "skills/builtin/local_pc.h"
#include "skills/utils/arguments.h"
#include "skills/utils/call_paths.h"
#include "skills/utils/off_loop.h"

namespace korvex {

namespace {

namespace fs = std::filesystem;
using docs::DocError;
using docs::Stop;

const std::vector<std::string> READABLE = {".csv", ".docx", ".htm", ".html", ".json",
                                           ".md",  ".pdf",  ".txt", ".xlsx", ".xml"};
const std::vector<std::string> WRITABLE = {".csv", ".docx", ".md", ".pdf", ".txt", ".xlsx"};

// What convert carries from one format to another at most, in characters: about two thousand
// pages of text. A longer source fails rather than arriving cut.
constexpr std::size_t MAX_CONVERT_CHARS = std::size_t{1} << 22;

std::string too_long(const std::string& shown, std::size_t limit) {
  return "Too large to convert: " + shown + " has more than " + std::to_string(limit) + " characters of text";
}

// Plain text files are read only as far as the cut can need: 2000 characters take at most
// 8000 bytes of UTF-8, so this many bytes always hold more than the cut when the file goes on.
constexpr std::size_t TEXT_PREFIX_BYTES = 16384;

bool member(const std::vector<std::string>& set, const std::string& ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

std::string joined(const std::vector<std::string>& set) {
  std::string out;
  for (const std::string& s : set) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The extension as written in the name: from its last dot, none for a name that only starts
// with a dot or ends with one.
std::string suffix_of(const fs::path& p) {
  const std::string name = path_text(p.filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string ext_of(const fs::path& p) { return to_lower_unicode(suffix_of(p)); }

std::string last_component(const std::string& written) { return path_text(path_from_text(written).filename()); }

SkillResult fail(std::string error) { return SkillResult::failure(std::move(error)); }

// The kind of thing at a path, without following it into a FIFO or device.
enum class Kind { missing, regular, folder, other };
struct PathInfo {
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  int error = 0;  // why it could not be looked at, when not simply missing
};

PathInfo look_at(const fs::path& p) {
  PathInfo info;
#ifdef _WIN32
  struct _stat64 st;
  if (_wstat64(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) info.error = errno;
    return info;
  }
  info.kind = (st.st_mode & _S_IFMT) == _S_IFREG ? Kind::regular : (st.st_mode & _S_IFMT) == _S_IFDIR ? Kind::folder : Kind::other;
#else
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) info.error = errno;
    return info;
  }
  info.kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
#endif
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

std::string errno_text(int err, const std::string& shown) {
  if (err == EACCES || err == EPERM) return "Permission denied: " + shown;
  return std::string(std::strerror(err)) + ": " + shown;
}

std::string icon_for(const std::string& ext) {
  static const std::vector<std::pair<std::string, std::string>> icons = {
      {".pdf", "📄"}, {".docx", "📝"}, {".xlsx", "📊"}, {".csv", "📊"},  {".txt", "📃"},
      {".md", "📃"},  {".html", "🌐"}, {".htm", "🌐"},  {".json", "📋"}, {".xml", "📋"}};
  for (const auto& [e, icon] : icons) {
    if (e == ext) return icon;
  }
  return "📁";
}

// A list of names as ['First', 'Second'], each quoted the way such lists are usually printed:
// single quotes unless the name holds one and no double quote.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    const std::string& n = names[i];
    const char quote = n.find('\'') != std::string::npos && n.find('"') == std::string::npos ? '"' : '\'';
    out += quote;
    for (const char c : n) {
      if (c == '\\' || c == quote) out += '\\';
      out += c;
    }
    out += quote;
  }
  return out + "]";
}

// ---- the actions, as plain functions run off the server's loop ----

#define KORVEX_TAKE(var, expr) \
  auto var = (expr);           \
  if (var.error) return fail(*var.error);

// "pages": 3 and "sheet": 2024 mean the texts "3" and "2024".
Arg<std::string> text_or_whole_number(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_number_integer()) {
    Json copy = Json::object();
    copy[key] = args[key].dump();
    return text_arg(copy, key);
  }
  return text_arg(args, key);
}

// A document's text as read_doc takes it: from `path`, with "pages" and "sheet". With
// `whole`, all of it, which fails when it runs past `limit` characters; otherwise at least
// its first `limit` characters.
struct DocText {
  std::optional<SkillResult> failure;
  std::string text;
  fs::path abs;
  std::string ext;
};

DocText document_text(const Json& args, std::size_t limit, bool whole, Stop stop) {
  DocText out;
  auto failed = [&out](std::string error) {
    out.failure = fail(std::move(error));
    return std::move(out);
  };
  const Arg<std::string> path = text_arg(args, "path");
  if (path.error) return failed(*path.error);
  if (!path.present() || path->empty()) return failed("path is required for read_doc");
  const Arg<std::string> pages = text_or_whole_number(args, "pages");
  if (pages.error) return failed(*pages.error);
  const Arg<std::string> sheet_arg = text_or_whole_number(args, "sheet");
  if (sheet_arg.error) return failed(*sheet_arg.error);
  // An empty sheet name asks for no particular sheet, as empty pages ask for every page.
  const std::optional<std::string> sheet =
      sheet_arg.present() && !sheet_arg->empty() ? sheet_arg.value : std::nullopt;
  out.abs = resolve_tool_path("local_pc", "read_doc", "path", *path);
  const PathInfo info = look_at(out.abs);
  if (info.error) return failed(errno_text(info.error, *path));
  if (info.kind == Kind::missing) return failed("File not found: " + *path);
  if (info.kind != Kind::regular) return failed("Not a file: " + *path);
  out.ext = ext_of(out.abs);
  if (!member(READABLE, out.ext)) return failed("Unsupported format: " + out.ext + ". Supported: " + joined(READABLE));

  const fs::path& abs = out.abs;
  const std::string& ext = out.ext;
  if (ext == ".pdf") {
    out.text = docs::read_pdf_text(abs, *path, pages.value, limit, stop);
  } else if (ext == ".docx") {
    out.text = docs::read_docx_text(abs, *path, limit, stop);
  } else if (ext == ".xlsx") {
    out.text = docs::read_xlsx_text(abs, *path, sheet, limit, stop);
  } else if (ext == ".csv") {
    out.text = docs::read_csv_text(abs, *path, limit, stop);
  } else if (!whole) {
    out.text = decode_text(docs::read_prefix(abs, *path, TEXT_PREFIX_BYTES, nullptr));
  } else {
    // A character takes at most four bytes: a longer file surely holds too many.
    std::optional<std::string> bytes = docs::read_whole_file(abs, *path, 4 * limit);
    if (!bytes) return failed(too_long(*path, limit));
    out.text = decode_text(std::move(*bytes));
  }
  if (whole && char_count(out.text) > limit) return failed(too_long(*path, limit));
  return out;
}

SkillResult read_doc_action(const Json& args, Stop stop) {
  const std::size_t limit = settings::MAX_TOOL_RESULT_LENGTH;
  DocText doc = document_text(args, limit, false, stop);
  if (doc.failure) return std::move(*doc.failure);
  const std::string kept = cut_head(doc.text, limit, "\n... (truncated)");
  const bool truncated = kept.size() != doc.text.size();

  Json meta = Json::object();
  meta["file_path"] = path_text(doc.abs);
  meta["file_name"] = path_text(doc.abs.filename());
  meta["format"] = doc.ext;
  meta["truncated"] = truncated;
  return SkillResult(true, kept, std::nullopt, meta);
}

SkillResult create_doc_action(const Json& args, Stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for create_doc");
  KORVEX_TAKE(content, text_arg(args, "content"));
  if (!content.present() || content->empty()) return fail("content is required for create_doc");
  const fs::path abs = resolve_tool_path("local_pc", "create_doc", "path", *path);
  const std::string ext = ext_of(abs);
  if (!member(WRITABLE, ext)) return fail("Unsupported write format: " + ext + ". Supported: " + joined(WRITABLE));

  // Writing into a FIFO or a device would block or do something else entirely.
  const PathInfo before = look_at(abs);
  if (before.kind == Kind::other) return fail("Not a file: " + *path);
  if (before.kind == Kind::folder) return fail("Is a directory: " + *path);
  std::error_code ec;
  fs::create_directories(abs.parent_path(), ec);
  if (ec) return fail(ec == std::errc::permission_denied ? "Permission denied: " + *path : ec.message() + ": " + *path);

  if (ext == ".pdf") {
    docs::write_pdf(abs, *content);
  } else if (ext == ".docx") {
    docs::write_docx(abs, *content);
  } else if (ext == ".xlsx") {
    docs::write_xlsx(abs, *content);
  } else {
    const OpenedFile opened = open_regular_file(abs, "wb");
    if (opened.special) return fail("Not a file: " + *path);
    if (!opened.file) return fail(errno_text(opened.error.value(), *path));
    std::FILE* f = opened.file;
    const std::string bytes = native_line_ends(*content);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int err = written ? 0 : errno;
    if (std::fclose(f) != 0 || !written) return fail(errno_text(err ? err : errno, *path));
  }
  const PathInfo after = look_at(abs);
  Json meta = Json::object();
  meta["file_path"] = path_text(abs);
  meta["file_name"] = path_text(abs.filename());
  meta["size"] = after.size;
  meta["format"] = ext;
  meta["show_file_card"] = true;
  return SkillResult(true, "Created " + path_text(abs.filename()) + " (" + format_size(after.size) + ")", std::nullopt,
                     meta);
}

SkillResult convert_action(const Json& args, Stop stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for convert");
  KORVEX_TAKE(target_path, text_arg(args, "target_path"));
  if (!target_path.present() || target_path->empty()) return fail("target_path is required for convert");
  const fs::path source = resolve_tool_path("local_pc", "convert", "path", *path);
  const PathInfo info = look_at(source);
  if (info.error) return fail(errno_text(info.error, *path));
  if (info.kind == Kind::missing) return fail("Source not found: " + *path);
  if (!member(READABLE, ext_of(source))) return fail("Cannot read format: " + suffix_of(source));
  const fs::path target = resolve_tool_path("local_pc", "convert", "target_path", *target_path);
  if (!member(WRITABLE, ext_of(target))) return fail("Cannot write format: " + suffix_of(target));

  // Converting a file onto itself would replace the source by its own conversion: refused
  // whether the two names are one after resolving or two names of one file (a hard link).
  std::error_code same_ec;
  if (source == target || fs::equivalent(source, target, same_ec))
    return fail("Cannot convert a file onto itself: " + *target_path + " is the source " + *path);

  Json read_args = Json::object();
  read_args["path"] = path_text(source);
  if (args.contains("pages")) read_args["pages"] = args["pages"];
  if (args.contains("sheet")) read_args["sheet"] = args["sheet"];
  // The whole text, never what read_doc shows of it.
  DocText read = document_text(read_args, MAX_CONVERT_CHARS, true, stop);
  if (read.failure) return std::move(*read.failure);

  Json create_args = Json::object();
  create_args["path"] = path_text(target);
  create_args["content"] = std::move(read.text);
  SkillResult created = create_doc_action(create_args, stop);
  if (!created.success) return created;

  const std::uint64_t size = created.metadata["size"].get<std::uint64_t>();
  Json meta = Json::object();
  meta["file_path"] = path_text(target);
  meta["file_name"] = path_text(target.filename());
  meta["size"] = size;
  meta["format"] = ext_of(target);
  meta["source_format"] = ext_of(source);
  meta["show_file_card"] = true;
  return SkillResult(true,
                     "Converted " + path_text(source.filename()) + " -> " + path_text(target.filename()) + " (" +
                         format_size(size) + ")",
                     std::nullopt, meta);
}

SkillResult info_action(const Json& args, Stop stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for info");
  const fs::path abs = resolve_tool_path("local_pc", "info", "path", *path);
  const PathInfo info = look_at(abs);
  if (info.error) return fail(errno_text(info.error, *path));
  if (info.kind == Kind::missing) return fail("File not found: " + *path);
  if (info.kind == Kind::other) return fail("Not a file: " + *path);

  const std::string ext = ext_of(abs);
  Json entries = Json::object();
  entries["name"] = path_text(abs.filename());
  entries["format"] = ext;
  entries["size"] = format_size(info.size);
  entries["size_bytes"] = info.size;
  entries["icon"] = icon_for(ext);
  // A folder has no contents to count, whatever its name ends in.
  if (info.kind == Kind::regular) {
    if (ext == ".pdf") {
      entries["pages"] = docs::pdf_page_count(abs, *path);
    } else if (ext == ".docx") {
      const docs::DocxStats stats = docs::docx_stats(abs, *path, stop);
      entries["paragraphs"] = stats.paragraphs;
      entries["tables"] = stats.tables;
      entries["word_count"] = stats.words;
    } else if (ext == ".xlsx") {
      const docs::XlsxStats stats = docs::xlsx_stats(abs, *path, stop);
      entries["sheets"] = stats.sheets;
      entries["sheet_count"] = stats.sheets.size();
      if (stats.first_sheet_rows) entries["rows"] = *stats.first_sheet_rows;
    } else if (ext == ".csv") {
      entries["rows"] = docs::count_text_file(abs, *path, stop).lines;
    } else if (ext == ".txt" || ext == ".md" || ext == ".html" || ext == ".htm" || ext == ".json" || ext == ".xml") {
      const docs::TextCounts counts = docs::count_text_file(abs, *path, stop);
      entries["word_count"] = counts.words;
      entries["line_count"] = counts.line_feeds + 1;
    }
  }

  std::string output;
  Json meta = Json::object();
  meta["file_path"] = path_text(abs);
  meta["file_name"] = path_text(abs.filename());
  for (const auto& [key, value] : entries.items()) {
    meta[key] = value;
    if (key == "size_bytes") continue;
    std::string shown;
    if (value.is_string()) shown = value.get<std::string>();
    else if (key == "sheets") shown = name_list(value.get<std::vector<std::string>>());
    else shown = value.dump();
    output += (output.empty() ? "" : "\n") + key + ": " + shown;
  }
  return SkillResult(true, output, std::nullopt, meta);
}


std::string written_name(const Json& args, const char* key) {
  const Arg<std::string> a = text_arg(args, key);
  return last_component(a.value_or(""));
}

}  // namespace

QCoro::Task<SkillResult> LocalPCSkill::_read_doc(SkillContext ctx, Json args) {
  co_await notify(ctx, "Reading " + written_name(args, "path") + "...");
  co_return co_await run_off_loop(ctx, read_doc_action, std::move(args));
}

QCoro::Task<SkillResult> LocalPCSkill::_create_doc(SkillContext ctx, Json args) {
  co_await notify(ctx, "Creating " + written_name(args, "path") + "...");
  co_return co_await run_off_loop(ctx, create_doc_action, std::move(args));
}

QCoro::Task<SkillResult> LocalPCSkill::_convert(SkillContext ctx, Json args) {
  const std::string status =
      "Converting " + written_name(args, "path") + " to " + written_name(args, "target_path") + "...";
  co_await notify(ctx, status);
  co_return co_await run_off_loop(ctx, convert_action, std::move(args));
}

QCoro::Task<SkillResult> LocalPCSkill::_info(SkillContext ctx, Json args) {
  co_return co_await run_off_loop(ctx, info_action, std::move(args));
}

}  // namespace korvex
