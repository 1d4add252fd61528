#include "skills/builtin/local_pc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>


#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/text_io.h"
#include "config/settings.h"
#include "skills/builtin/file_search.h"
#include "skills/utils/call_paths.h"
#include "skills/utils/arguments.h"
#include "skills/utils/malformed_action.h"
#include "skills/utils/off_loop.h"

namespace korvex {
namespace fs = std::filesystem;

std::string LocalPCSkill::description() const {
  return "Local PC operations for files, shell commands, and documents. Actions:\n"
         "\n"
         "FILE OPERATIONS:\n"
         "- read: Read text file. Example: {\"action\": \"read\", \"path\": \"/home/file.txt\"}\n"
         "- write: Write file. Example: {\"action\": \"write\", \"path\": \"out.txt\", \"content\": \"Hello\"}\n"
         "- list: List directory. Example: {\"action\": \"list\", \"path\": \".\"}\n"
         "- glob: Find by pattern. Example: {\"action\": \"glob\", \"pattern\": \"*.py\"}\n"
         "- grep: Search contents. Example: {\"action\": \"grep\", \"pattern\": \"TODO\", \"path\": \"src/\"}\n"
         "- delete: Delete file/dir. Example: {\"action\": \"delete\", \"path\": \"temp.txt\"}\n"
         "- move: Move/rename. Example: {\"action\": \"move\", \"path\": \"old.txt\", \"destination\": \"new.txt\"}\n"
         "\n"
         "DOCUMENTS:\n"
         "- read_doc: Extract text from PDF, DOCX, XLSX, CSV, HTML, JSON, XML. Example: {\"action\": \"read_doc\", "
         "\"path\": \"file.pdf\"}\n"
         "  Optional: pages=\"1-5\" (PDF), sheet=\"Sheet1\" (XLSX)\n"
         "- create_doc: Create document. Example: {\"action\": \"create_doc\", \"path\": \"report.pdf\", \"content\": "
         "\"# Title\\nText\"}\n"
         "  Supports: PDF (from Markdown), DOCX, XLSX (from CSV data), CSV, TXT, MD\n"
         "- convert: Convert between formats. Example: {\"action\": \"convert\", \"path\": \"doc.md\", \"target_path\": "
         "\"doc.pdf\"}\n"
         "- info: Get file metadata (size, pages, rows). Example: {\"action\": \"info\", \"path\": \"file.xlsx\"}\n"
         "\n"
         "SHELL:\n"
         "- shell: Execute command. Example: {\"action\": \"shell\", \"command\": \"ls -la\"}\n"
         "  Supports pipes (|), chaining (&&, ||, ;), and redirects (>, <, 2>).";
}

Json LocalPCSkill::parameters() const {
  auto prop = [](const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  auto enum_prop = [](const char* type, Json values, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["enum"] = std::move(values);
    p["description"] = description;
    return p;
  };
  Json props = Json::object();
  // These names must agree with the ones in description() and with the comparisons in execute(): a
  // name listed here but not handled there ends as "Unknown action".
  props["action"] = enum_prop("string",
                              Json::array({"read", "write", "list", "glob", "grep", "delete", "move", "shell",
                                           "read_doc", "create_doc", "convert", "info"}),
                              "The operation to perform");
  props["path"] = prop("string", "File or directory path");
  props["content"] = prop("string", "Content to write (for write action)");
  props["mode"] = enum_prop("string", Json::array({"write", "append"}),
                            "Write mode: 'write' to overwrite, 'append' to add to end");
  props["pattern"] = prop("string", "Pattern for glob or grep");
  props["file_pattern"] = prop("string", "Glob pattern to filter files (for grep)");
  props["offset"] = prop("integer", "Line number to start reading from (0-indexed)");
  props["limit"] = prop("integer", "Maximum number of lines to read");
  props["recursive"] = prop("boolean", "Whether to list recursively");
  props["destination"] = prop("string", "Destination path (for move action)");
  props["command"] = prop("string", "Shell command to execute (for shell action)");
  props["cwd"] = prop("string", "Working directory for shell command (optional)");
  // The default is taken from the setting, so the text the model reads follows a change of it.
  const std::string timeout_text =
      "Timeout in seconds for shell (default: " + std::to_string(settings::SHELL_TIMEOUT) + ")";
  props["timeout"] = prop("integer", timeout_text.c_str());
  props["target_path"] = prop("string", "Output path for convert action");
  props["pages"] = prop("string", "Page range for read_doc (PDF), e.g. '1-5', '3', '1,3,5'");
  props["sheet"] = prop("string", "Sheet name for XLSX (default: first sheet)");

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Only the action is required by the schema, because the other needs differ by action; each file
  // function checks its own and names the missing argument.
  schema["required"] = Json::array({"action"});
  return schema;
}

// ---- file actions: plain functions, run off the server's loop ----

namespace {

using Stop = const std::atomic<bool>*;

SkillResult fail(std::string error) { return SkillResult::failure(std::move(error)); }

// Compares with portable conditions, so that EACCES and EPERM both count as a refusal. This works
// for codes from the filesystem library and for those made by errno_code.
bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// `shown` is the path as the caller wrote it, not the resolved one, so the model gets back the
// text it knows.
std::string denied_or(const std::error_code& ec, const std::string& shown) {
  if (is_permission(ec)) return "Permission denied: " + shown;
  return ec.message() + ": " + shown;
}

// The generic category is what makes a plain errno value comparable with std::errc in
// is_permission.
std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// What one read gives at most: far more than the model is shown of a result, and little
// enough that the answer crosses to the desktop whole.
constexpr std::size_t MAX_READ_OUTPUT_BYTES = std::size_t{2} << 20;

// Appended to the kept head of a line longer than MAX_LINE_BYTES.
constexpr std::string_view LINE_CUT_MARKER = "... (line truncated)";

// Lines of an open file, counted as read shows them (a cut line is one line).
long long count_lines(InputFile& file, TextLineReader& reader, Stop stop) {
  reader.start(file, stop);
  long long lines = 0;
  TextLineReader::Block block;
  while (reader.next(block)) {
    if (block.cut) {
      ++lines;
      continue;
    }
    // Relies on an uncut block starting at the beginning of a line. Breaks are counted, and a tail
    // without a break is one line more: "a\nb" has one break and a tail, so 2; "a\n" gives 1; an
    // empty block gives 0.
    lines += std::count(block.text.begin(), block.text.end(), '\n');
    if (!block.text.empty() && block.text.back() != '\n') ++lines;
  }
  return lines;
}

// Reads one argument; a value of the wrong type ends the action with its message.
#define KORVEX_TAKE(var, expr)                 \
  auto var = (expr);                           \
  if (var.error) return fail(*var.error);

// Path relative to `base` when it lies within, else the full path.
std::string shown_relative(const fs::path& p, const fs::path& base) {
  // Works on the path text alone and does not touch the disk, so links are not resolved. With base
  // /a/b, /a/b/c/x.txt gives c/x.txt, while /a/x.txt gives ../x.txt, whose first part sends it to
  // the full path. An empty result means that no relative form exists, as with different roots.
  const fs::path normal = p.lexically_normal();
  const fs::path rel = normal.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return path_text(normal);
  return path_text(rel);
}

// Streams the file and keeps the lines whose 0-based index lies in [start, end). A negative offset
// or limit counts from the end and costs an extra pass. Reading goes on after the window has
// closed, because total_lines is part of the answer.
SkillResult read_action(const Json& args, Stop stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for read action");
  KORVEX_TAKE(offset_arg, integer_arg(args, "offset"));
  KORVEX_TAKE(limit_arg, integer_arg(args, "limit"));
  const fs::path abs = resolve_tool_path("local_pc", "read", "path", *path);
  std::error_code ec;
  const fs::file_status st = fs::status(abs, ec);
  // A missing path also sets the error code. The two codes let through here, the second for a path
  // such as file.txt/x, get the plainer "File not found" below.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(denied_or(ec, *path));
  if (!fs::exists(st)) return fail("File not found: " + *path);
  if (!fs::is_regular_file(st)) return fail("Not a file: " + *path);

  // The file is streamed: only the lines returned are held, each at most MAX_LINE_BYTES.
  InputFile file(abs);
  // The status check and the opening are separate steps and the path may have changed in between,
  // so the opened file is asked again.
  if (file.special()) return fail("Not a file: " + *path);
  if (!file.is_open()) return fail(denied_or(file.error(), *path));
  TextLineReader reader;
  // Far beyond any file's line count, and small enough that offset + limit cannot overflow.
  constexpr long long BOUND = 1LL << 52;
  const long long offset = std::clamp(offset_arg.value_or(0), -BOUND, BOUND);
  const long long limit = std::clamp(limit_arg.value_or(0), -BOUND, BOUND);

  // A window counted from the end needs the number of lines first: one pass that only counts.
  long long start = offset;
  long long end = limit == 0 ? BOUND * 2 : offset + limit;
  if (offset < 0 || limit < 0) {
    // Counting uses up the stream, so it gets a handle of its own and `file` still stands at its
    // beginning for the real pass.
    InputFile counted(abs);
    if (!counted.is_open()) return fail(counted.special() ? "Not a file: " + *path : denied_or(counted.error(), *path));
    const long long total = count_lines(counted, reader, stop);
    if (counted.error()) return fail(denied_or(counted.error(), *path));
    // With 10 lines, offset -3 starts at 7. Offset -20 reaches back past the beginning and starts
    // at 0.
    if (offset < 0) start = std::max(0LL, total + offset);
    if (limit != 0) {
      // With 10 lines, offset -3 and limit 5 sum to 2: the window reaches past the last line, so
      // it is left open.
      if (offset < 0 && end >= 0) end = BOUND * 2;  // a window counted from the end runs to the end
      else if (end < 0) end = std::max(0LL, total + end);
    }
  }

  std::string out;
  long long returned = 0;
  bool capped = false;
  long long line = 0;  // index of the next line to come
  auto take = [&](std::string_view text) {
    // A line that would pass the cap is left out whole. The flag then stays set, so that a shorter
    // line further on cannot slip in and leave a gap in the text.
    if (out.size() + text.size() > MAX_READ_OUTPUT_BYTES) {
      capped = true;
      return;
    }
    out.append(text);
    ++returned;
  };
  reader.start(file, stop);
  TextLineReader::Block block;
  while (reader.next(block)) {
    if (block.cut) {
      if (line >= start && line < end && !capped) {
        std::string shown(block.text);
        shown += LINE_CUT_MARKER;
        // The marker takes the place of the rest of the line, so the break has to be put back; a
        // last line that had none stays without one.
        if (block.line_end) shown += '\n';
        take(shown);
      }
      ++line;
      continue;
    }
    const std::string_view text = block.text;
    // Must count by the same rule as count_lines, otherwise a window worked out from the end would
    // be laid over different line numbers.
    const long long lines_here =
        std::count(text.begin(), text.end(), '\n') + (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (capped || line + lines_here <= start || line >= end) {
      line += lines_here;  // nothing here is returned: only counted
      continue;
    }
    // Each round takes one line together with its break, and `line` advances in the loop header
    // whether or not the line is kept.
    for (std::size_t from = 0; from < text.size(); ++line) {
      const std::size_t nl = text.find('\n', from);
      const std::size_t to = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line >= start && line < end && !capped) take(text.substr(from, to - from));
      from = to;
    }
  }
  // Must come before the result is built: after a stop, the lines gathered so far could pass for
  // the whole window and `line` for the whole count.
  if (stop && stop->load()) return fail("Cancelled");
  if (file.error()) return fail(denied_or(file.error(), *path));
  const long long total = line;
  Json meta = Json::object();
  meta["total_lines"] = total;
  // Reports the offset as it was asked for, so a negative one stays negative and is not turned
  // into the line where the window started.
  meta["offset"] = offset_arg.value_or(0);
  // A start at or past the end is an empty success, not an error, and carries no lines_returned.
  // An empty file comes here too, since offset 0 is not below a total of 0.
  if (offset >= total) return SkillResult(true, "", std::nullopt, meta);
  if (capped) out += "... (truncated)";
  meta["lines_returned"] = returned;
  if (capped) meta["truncated"] = true;
  return SkillResult(true, std::move(out), std::nullopt, meta);
}

SkillResult write_action(const Json& args, Stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for write action");
  KORVEX_TAKE(content, text_arg(args, "content"));
  // Only absent content is refused. Empty text is a valid request: it creates an empty file or
  // empties an existing one.
  if (!content.present()) return fail("content is required for write action");
  KORVEX_TAKE(mode, text_arg(args, "mode"));
  // No mode means overwrite. A value other than "write" appends, so an unknown word does not empty
  // an existing file.
  const bool overwrite = mode.value_or("write") == "write";

  const fs::path abs = resolve_tool_path("local_pc", "write", "path", *path);
  std::error_code ec;
  // Missing parent folders are made on the way; folders that already exist are no error.
  fs::create_directories(abs.parent_path(), ec);
  if (ec) return fail(denied_or(ec, *path));
  const OpenedFile opened = open_regular_file(abs, overwrite ? "wb" : "ab");
  if (opened.special) return fail("Not a regular file: " + *path);
  if (!opened.file) return fail(denied_or(opened.error, *path));
  std::FILE* f = opened.file;
  const std::string bytes = native_line_ends(*content);
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // errno is read at once, before fclose can change it.
  int err = written == bytes.size() ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here after a
  // complete fwrite. An earlier error is kept, since it is the first cause.
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) return fail(denied_or(errno_code(err), *path));

  Json meta = Json::object();
  meta["bytes_written"] = content->size();
  meta["file_path"] = path_text(abs);
  meta["file_name"] = path_text(abs.filename());
  meta["show_file_card"] = true;
  const std::string verb = overwrite ? "Written " : "Appended ";
  return SkillResult(true, verb + std::to_string(char_count(*content)) + " characters to " + *path, std::nullopt,
                     meta);
}

// Gives one line per entry, marked "d " or "f " and relative to the listed folder, for instance "d
// src". A recursive listing comes from walk_entries, a flat one is read here.
SkillResult list_action(const Json& args, Stop stop) {
  KORVEX_TAKE(path_arg, text_arg(args, "path"));
  KORVEX_TAKE(recursive, bool_arg(args, "recursive"));
  const std::string path = path_arg.value_or(".");
  const fs::path abs = resolve_tool_path("local_pc", "list", "path", path);
  std::error_code ec;
  const fs::file_status st = fs::status(abs, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(denied_or(ec, path));
  if (!fs::exists(st)) return fail("Directory not found: " + path);
  if (!fs::is_directory(st)) return fail("Not a directory: " + path);

  std::vector<fs::path> entries;
  if (recursive.value_or(false)) {
    // The folder itself must be readable; below it, unreadable folders are skipped.
    fs::directory_iterator probe(abs, ec);
    if (ec) return fail(denied_or(ec, path));
    entries = walk_entries(abs, stop);
  } else {
    fs::directory_iterator it(abs, ec);
    if (ec) return fail(denied_or(ec, path));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return fail(denied_or(ec, path));
      // Special entries are left out of the listing and so of the count as well.
      if (!is_special_entry(*it)) entries.push_back(it->path());
    }
    // Directory iteration has no set order; sorting makes the same folder give the same listing
    // each time.
    sort_paths(entries);
  }
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const fs::path& e : entries) {
    // A failed query gives false, so a link that leads nowhere is listed as "f" and does not end
    // the whole listing.
    std::error_code ec2;
    const bool folder = fs::is_directory(e, ec2);  // a link to a folder counts as a folder
    lines.push_back((folder ? "d " : "f ") + path_text(e.lexically_relative(abs)));
  }
  Json meta = Json::object();
  meta["count"] = lines.size();
  meta["path"] = path_text(abs);
  return SkillResult(true, lines.empty() ? "(empty directory)" : join_lines(lines), std::nullopt, meta);
}

// The line a search adds when it passed over links that lead out of its folder.
std::string links_skipped_note(std::size_t n) {
  return "(skipped " + std::to_string(n) + (n == 1 ? " link that leads" : " links that lead") +
         " outside the searched folder)";
}

SkillResult glob_action(const Json& args, Stop stop) {
  KORVEX_TAKE(pattern, text_arg(args, "pattern"));
  if (!pattern.present() || pattern->empty()) return fail("pattern is required for glob action");
  KORVEX_TAKE(path_arg, text_arg(args, "path"));
  const std::string path = path_arg.value_or(".");
  const fs::path base = resolve_tool_path("local_pc", "glob", "path", path);
  std::error_code ec;
  if (!fs::exists(base, ec)) return fail("Directory not found: " + path);
  if (fs::is_other(fs::status(base, ec))) return fail("Not a regular file or folder: " + path);

  std::vector<std::string> lines;
  std::size_t links_skipped = 0;
  if (fs::is_directory(base, ec)) {
    GlobResult found = glob_paths(base, *pattern, stop);
    if (found.error) return fail(*found.error);
    for (const GlobMatch& m : found.matches) {
      if (!stays_below(m, base)) {
        ++links_skipped;
        continue;
      }
      lines.push_back(shown_relative(m.path, base));
    }
  } else if (const GlobResult check = glob_paths(base, *pattern, stop); check.error) {
    return fail(*check.error);
  }
  Json meta = Json::object();
  meta["count"] = lines.size();
  meta["pattern"] = *pattern;
  meta["path"] = path_text(base);
  std::string output = lines.empty() ? "(no matches)" : join_lines(lines);
  if (links_skipped) {
    output += "\n" + links_skipped_note(links_skipped);
    meta["links_skipped"] = links_skipped;
  }
  return SkillResult(true, std::move(output), std::nullopt, meta);
}

SkillResult grep_action(const Json& args, Stop stop) {
  KORVEX_TAKE(pattern, text_arg(args, "pattern"));
  if (!pattern.present() || pattern->empty()) return fail("pattern is required for grep action");
  KORVEX_TAKE(path_arg, text_arg(args, "path"));
  KORVEX_TAKE(file_pattern_arg, text_arg(args, "file_pattern"));
  const std::string path = path_arg.value_or(".");
  const fs::path base = resolve_tool_path("local_pc", "grep", "path", path);
  std::error_code ec;
  if (!fs::exists(base, ec)) return fail("Directory not found: " + path);
  if (fs::is_other(fs::status(base, ec))) return fail("Not a regular file or folder: " + path);

  std::string compile_error;
  const SearchRegex regex(*pattern, &compile_error);
  if (!regex.ok()) return fail("Invalid regex: " + compile_error);

  // Files are searched as the walk finds them, so the first matches need no walk of the rest.
  GrepSearch search(regex, base, settings::MAX_GREP_MATCHES, stop);
  std::size_t links_skipped = 0;
  if (!fs::is_directory(base, ec)) {
    // A file named itself is the resolved path the call names (a link's target): that is
    // what the description shows and the rules compare.
    search.search(base);
  } else {
    std::string file_pattern = file_pattern_arg.value_or("*");
    if (file_pattern.empty()) file_pattern = "*";
    if (file_pattern.find("**") == std::string::npos) file_pattern = "**/" + file_pattern;
    const std::optional<std::string> error = visit_glob(base, file_pattern, stop, [&](const GlobMatch& m) {
      if (!m.regular_file) return true;
      if (!stays_below(m, base)) {
        ++links_skipped;
        return true;
      }
      return search.search(m.path, true);
    });
    if (error) return fail(*error);
  }
  if (stop && stop->load()) return fail("Cancelled");
  GrepOutcome outcome = search.finish();
  if (outcome.error) return fail(*outcome.error);

  std::string output;
  if (outcome.lines.empty()) {
    output = "(no matches)";
  } else {
    output = join_lines(outcome.lines);
    if (outcome.limit_reached)
      output += "\n... (truncated, showing first " + std::to_string(settings::MAX_GREP_MATCHES) + " matches)";
  }
  if (links_skipped) output += "\n" + links_skipped_note(links_skipped);
  Json meta = Json::object();
  meta["match_count"] = outcome.lines.size();
  meta["files_searched"] = outcome.files_searched;
  meta["pattern"] = *pattern;
  if (links_skipped) meta["links_skipped"] = links_skipped;
  return SkillResult(true, std::move(output), std::nullopt, meta);
}

SkillResult delete_action(const Json& args, Stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for delete action");
  // The last step is not followed: deleting a link removes the link, never what it points to.
  const fs::path abs = resolve_tool_path("local_pc", "delete", "path", *path);
  std::error_code ec;
  // Looks at the link itself, so a link whose target is gone still counts as present and can be
  // deleted.
  const fs::file_status st = fs::symlink_status(abs, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(denied_or(ec, *path));
  if (!fs::exists(st)) return fail("Path not found: " + *path);

  if (fs::is_symlink(st)) {
    // Follows the link to choose the wording, and must do so before the link is removed. A link
    // that leads nowhere gives false and is reported as a file.
    const bool to_folder = fs::is_directory(abs, ec);
    if (!fs::remove(abs, ec) || ec) return fail(denied_or(ec, *path));
    return SkillResult(true, (to_folder ? "Deleted link: " : "Deleted file: ") + *path);
  }
  if (fs::is_regular_file(st)) {
    // A file that vanished after the check leaves the error code clear and counts as deleted.
    fs::remove(abs, ec);
    if (ec) return fail(denied_or(ec, *path));
    return SkillResult(true, "Deleted file: " + *path);
  }
  if (fs::is_directory(st)) {
    // Removes the folder with all its contents. Links inside are removed as links; what they point
    // to stays.
    fs::remove_all(abs, ec);
    if (ec) return fail(denied_or(ec, *path));
    return SkillResult(true, "Deleted directory: " + *path);
  }
  // Sockets, pipes and devices come here and are left in place.
  return fail("Unknown path type: " + *path);
}

// Compares whole path parts, not characters: /a/b/c lies within /a/b, but /a/bc does not, although
// its text begins the same. A path lies within itself. The disk is not asked, so both paths should
// be in the same resolved form.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Moves with a rename where possible and with copy and remove between volumes. An existing folder
// as destination receives the source; an existing file named directly as destination is replaced.
SkillResult move_action(const Json& args, Stop) {
  KORVEX_TAKE(path, text_arg(args, "path"));
  if (!path.present() || path->empty()) return fail("path is required for move action");
  KORVEX_TAKE(destination, text_arg(args, "destination"));
  if (!destination.present() || destination->empty()) return fail("destination is required for move action");

  // Unlike denied_or, a refusal names no path here: for a rename it may come from either side.
  auto error = [](const std::error_code& ec, const std::string& shown) {
    return fail(is_permission(ec) ? std::string("Permission denied") : ec.message() + ": " + shown);
  };
  // A link named as the source is moved itself, not the file it points to.
  const fs::path src = resolve_tool_path("local_pc", "move", "path", *path);
  const fs::path dst = resolve_tool_path("local_pc", "move", "destination", *destination);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(src, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return error(ec, *path);
  if (!fs::exists(st)) return fail("Source not found: " + *path);

  fs::create_directories(dst.parent_path(), ec);
  if (ec) return error(ec, *destination);
  fs::path target = dst;
  std::string target_shown = *destination;
  // Moving a.txt to an existing folder docs makes the target docs/a.txt. The shown path is built
  // in the same way from the caller's own text, for use in messages.
  if (fs::is_directory(dst, ec)) {
    target = dst / src.filename();
    target_shown = path_text(path_from_text(*destination) / src.filename());
    // The name inside the folder must be free. symlink_status makes a link that leads nowhere
    // count as taken too.
    if (fs::exists(fs::symlink_status(target, ec)))
      return fail("Destination path '" + target_shown + "' already exists");
  }
  // Must be settled before anything is moved, since the recursive copy below would otherwise write
  // into the tree it is reading. Moving folder a to a is caught as well, because the target has
  // become a/a. A link to a folder is not held back, as `st` describes the link itself.
  if (fs::is_directory(st) && lies_within(target, src))
    return fail("Cannot move a directory '" + *path + "' into itself '" + target_shown + "'");

  fs::rename(src, target, ec);
  if (ec == std::errc::cross_device_link) {
    // Another volume: copy, then remove the source. A failure half-way leaves the copy.
    ec.clear();
    // `st` still describes the source itself, so a link to a folder takes the link branch and its
    // contents are not copied. copy_symlinks does the same for links inside a folder.
    if (fs::is_directory(st)) {
      fs::copy(src, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else if (fs::is_symlink(st)) {
      // copy_symlink fails when the target exists, so that is removed first. An error of the
      // removal is dropped: if something is still in the way, the next call reports it.
      fs::remove(target, ec);
      ec.clear();
      fs::copy_symlink(src, target, ec);
    } else {
      // Overwriting matches what rename does to an existing file, so the outcome does not depend
      // on the volumes involved.
      fs::copy_file(src, target, fs::copy_options::overwrite_existing, ec);
    }
    // The source goes only after the copy has succeeded. remove_all serves for a file, a link and
    // a folder alike, and removes a link without following it.
    if (!ec) fs::remove_all(src, ec);
  }
  if (ec) return error(ec, *path);

  Json meta = Json::object();
  meta["source"] = path_text(src);
  meta["destination"] = path_text(dst);
  return SkillResult(true, "Moved " + *path + " to " + *destination, std::nullopt, meta);
}


// Drops a type error on purpose of use: the text serves for notices and for choosing the action,
// and the file functions read their keys again and report a wrong type themselves.
std::string text_or_empty(const Json& args, const char* key) {
  const auto a = text_arg(args, key);
  return a.value_or("");
}

}  // namespace

// Chooses the operation by comparing the action name. File actions send their notice first, then
// run as plain functions through run_off_loop, so that disk work does not hold up the loop.
QCoro::Task<SkillResult> LocalPCSkill::execute(SkillContext ctx, Json arguments) {
  // Anything but an object is replaced by an empty one, so the lookups below have something valid
  // to search.
  if (!arguments.is_object()) arguments = Json::object();
  const Arg<std::string> action_arg = text_arg(arguments, "action");
  // The type is checked on the arguments as they arrived, because text_or_empty below would hide a
  // wrong type behind an empty name.
  if (action_arg.error) co_return SkillResult::failure(*action_arg.error);
  Json args = normalize_tool_arguments(name(), arguments);
  const std::string action = text_or_empty(args, "action");

  // A copy of its own, taken before the branches below move `args` away.
  const std::string path = text_or_empty(args, "path");
  if (action == "read") {
    co_await notify(ctx, "Reading " + path + "...");
    co_return co_await run_off_loop(ctx, read_action, std::move(args));
  }
  if (action == "write") {
    co_await notify(ctx, "Writing to " + path + "...");
    co_return co_await run_off_loop(ctx, write_action, std::move(args));
  }
  if (action == "list") {
    // Falls back to "." just as list_action does, so the notice names the folder that is really
    // listed.
    co_await notify(ctx, "Listing " + text_arg(args, "path").value_or(".") + "...");
    co_return co_await run_off_loop(ctx, list_action, std::move(args));
  }
  if (action == "glob") {
    co_await notify(ctx, "Searching for " + text_or_empty(args, "pattern") + "...");
    co_return co_await run_off_loop(ctx, glob_action, std::move(args));
  }
  if (action == "grep") {
    co_await notify(ctx, "Searching for '" + text_or_empty(args, "pattern") + "'...");
    co_return co_await run_off_loop(ctx, grep_action, std::move(args));
  }
  if (action == "delete") {
    co_await notify(ctx, "Deleting " + path + "...");
    co_return co_await run_off_loop(ctx, delete_action, std::move(args));
  }
  if (action == "move") {
    co_await notify(ctx, "Moving " + path + " to " + text_or_empty(args, "destination") + "...");
    co_return co_await run_off_loop(ctx, move_action, std::move(args));
  }
  // These are coroutines themselves, so they are awaited directly and not handed to run_off_loop
  // from here.
  if (action == "shell") co_return co_await _shell(ctx, std::move(args));
  if (action == "read_doc") co_return co_await _read_doc(ctx, std::move(args));
  if (action == "create_doc") co_return co_await _create_doc(ctx, std::move(args));
  if (action == "convert") co_return co_await _convert(ctx, std::move(args));
  if (action == "info") co_return co_await _info(ctx, std::move(args));
  // An action that is still empty after normalization ends here too, with nothing after the colon.
  co_return SkillResult::failure("Unknown action: " + action);
}

}  // namespace korvex
