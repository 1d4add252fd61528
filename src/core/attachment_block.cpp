/*
 * Packs a message's text and attachments into one request string, and splits such a string back
 * into its parts. Both directions rely on BLOCK_OPEN and on the line shape "- name (size, path:
 * p)", with "image, " before the size for images, so a change to the writer must be matched in the
 * reader. Sizes are dropped on the way back, and an image is rebuilt from its path alone.
 */
#include "core/attachment_block.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "common/size_text.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

namespace {

constexpr const char* BLOCK_OPEN = "\n\n[Attachments:\n";

// The time in seconds plus six hex digits of a fresh UUID keeps two pastes within one second
// apart. The folder is made first because opening a QFile for writing creates no directories.
std::string save_temp_image(const ContentPart& part) {
  const QString folder = qstr(settings::KORVEX_HOME()) + QStringLiteral("/attachments");
  QDir().mkpath(folder);
  const QString hex = QUuid::createUuid().toString(QUuid::Id128).left(6);
  const QString path = folder + QStringLiteral("/paste_%1_%2.png").arg(QDateTime::currentSecsSinceEpoch()).arg(hex);
  if (part.image_data && !part.image_data->empty()) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray::fromBase64(QByteArray::fromStdString(*part.image_data)));
  }
  return sstr(path);
}

}  // namespace

std::string attachment_request_text(const std::string& text, const std::vector<ContentPart>& parts) {
  // No path, or a file that cannot be measured, counts as 0; the error_code overload keeps
  // file_size from throwing.
  auto size_of = [](const std::optional<std::string>& path) -> std::uint64_t {
    if (!path) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(*path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  };
  auto last_component = [](const std::string& path) { return sstr(QFileInfo(qstr(path)).fileName()); };
  std::vector<std::string> lines;
  for (const auto& part : parts) {
    if (part.type == "image") {
      const std::string path = part.image_path ? *part.image_path : save_temp_image(part);
      lines.push_back("- " + last_component(path) + " (image, " + format_size(size_of(path)) + ", path: " + path + ")");
    } else if (part.type == "file") {
      const std::string path = part.file_path.value_or("");
      const std::string name = part.file_name && !part.file_name->empty() ? *part.file_name : last_component(path);
      lines.push_back("- " + name + " (" + format_size(size_of(part.file_path)) + ", path: " + path + ")");
    }
  }
  if (lines.empty()) return text;
  std::string block = text + BLOCK_OPEN;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) block += "\n";
    block += lines[i];
  }
  block += "]";
  // With empty text the block begins with BLOCK_OPEN's two newlines, which this trim removes; the
  // reader handles that form separately.
  return trim(block);
}

std::pair<std::string, std::vector<ContentPart>> split_attachment_request(const std::string& request) {
  const std::string open = BLOCK_OPEN;
  // The last opening counts, so the same words quoted earlier in the message stay part of its
  // text.
  std::size_t at = request.rfind(open);
  std::size_t pos = at + open.size();
  // A message of attachments alone has no text before its block (the request is trimmed).
  if (at == std::string::npos && request.rfind(open.substr(2), 0) == 0) {
    at = 0;
    pos = open.size() - 2;
  }
  if (at == std::string::npos || request.empty() || request.back() != ']') return {request, {}};
  std::vector<ContentPart> parts;
  const std::size_t end = request.size() - 1;
  while (pos < end) {
    std::size_t nl = request.find('\n', pos);
    if (nl == std::string::npos || nl > end) nl = end;
    const std::string line = request.substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t path_at = line.rfind(", path: ");
    // Searching backwards from the path finds the bracket before the size, so a name such as "a
    // (1).txt" stays whole.
    const std::size_t paren = line.rfind(" (", path_at);
    // One line of another shape rejects the whole block. The prefix test comes first, so an empty
    // line is refused before back() needs a character.
    if (line.rfind("- ", 0) != 0 || path_at == std::string::npos || paren == std::string::npos || line.back() != ')')
      return {request, {}};
    const std::string name = line.substr(2, paren - 2);
    const std::string path = line.substr(path_at + 8, line.size() - 1 - (path_at + 8));
    if (line.compare(paren, 8, " (image,") == 0) parts.push_back(ContentPart::from_image_path(path));
    else parts.push_back(ContentPart::from_file(path, name));
  }
  return {request.substr(0, at), parts};
}

}  // namespace korvex
