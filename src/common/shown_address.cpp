/*
 * Cuts an address down to scheme, host, port and path, and scrubs a free text of the address and
 * its parts. The cut is plain string work on delimiters, while the scrubbing also parses the
 * address with Qt to collect its parts. Whole spellings are replaced before single parts, since a
 * part hidden first would break up the address around it and leave no spelling to match.
 */
#include "common/shown_address.h"

#include <algorithm>

#include <QUrl>
#include <QUrlQuery>

#include "common/text.h"

namespace korvex {

namespace {
// Counted in bytes; a value such as "1" would otherwise blank out unrelated digits all over the
// text.
constexpr std::size_t SHORTEST_SECRET = 4;
const std::string HIDDEN = "[hidden]";

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string decoded(const std::string& s) { return sstr(QUrl::fromPercentEncoding(QByteArray::fromStdString(s))); }
}  // namespace

std::string shown_address(std::string_view address) {
  std::string_view rest = address;
  std::string out;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos &&
                                            rest.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(authority.size());
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return sanitize_utf8(out);
}

std::string shown_address(const QUrl& address) { return shown_address(sstr(address.toString(QUrl::FullyEncoded))); }

std::string without_secrets(std::string text, std::string_view address, const std::vector<std::string>& more_secrets) {
  const std::string written(address);
  const std::string shown = shown_address(written);
  std::vector<std::string> spellings = {written, decoded(written)};
  std::vector<std::string> secrets = more_secrets;
  const QUrl url(qstr(written));
  if (url.isValid()) {
    for (const auto format : {QUrl::FullyEncoded, QUrl::PrettyDecoded}) {
      spellings.push_back(sstr(url.toString(format)));
      spellings.push_back(decoded(sstr(url.toString(format))));
      secrets.push_back(sstr(url.userInfo(format)));
    }
    for (const auto format : {QUrl::FullyEncoded, QUrl::FullyDecoded}) {
      secrets.push_back(sstr(url.userName(format)));
      secrets.push_back(sstr(url.password(format)));
      secrets.push_back(sstr(url.query(format)));
      secrets.push_back(sstr(url.fragment(format)));
    }
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) secrets.push_back(sstr(value));
  }
  // Longest first: a spelling may hold another one.
  std::sort(spellings.begin(), spellings.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : spellings)
    if (s != shown) replace_all(text, s, shown);
  // The count is taken before the loop because each pass appends to the same list.
  for (std::size_t i = 0, n = secrets.size(); i < n; ++i) secrets.push_back(decoded(secrets[i]));
  // With "abcdef" and "abcd" both listed, taking the shorter one first would leave "[hidden]ef".
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets)
    if (s.size() >= SHORTEST_SECRET) replace_all(text, s, HIDDEN);
  return text;
}

}  // namespace korvex
