#pragma once
// For the DOCX and XLSX targets: a ZIP package built around parts taken from the input, so
// that the fuzzer reaches the XML readers with checksums that hold (a mutated file's checksum
// rarely does, and the package is refused before any XML is read).
#include <zip.h>

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// `text` split at every '\x01' gives the contents of `names` in order; missing parts are left
// out of the package.
inline std::string zip_parts(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (parts.size() < names.size()) {
    const std::size_t sep = text.find('\x01', at);
    parts.push_back(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    zip_source_t* part = zip_source_buffer(archive, parts[i].data(), parts[i].size(), 0);
    const zip_int64_t index = zip_file_add(archive, names[i].c_str(), part, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(part);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  std::string bytes;
  if (zip_close(archive) != 0) zip_discard(archive);
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      const zip_int64_t got = zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace fuzz
