/*
 * Judges addresses by their bits and decides whether a link may be opened. Host text becomes a
 * QHostAddress in numeric_host, and non_public_address_kind sends that to the IPv4 or the IPv6
 * rules; IPv6 forms that embed an IPv4 address end up in the IPv4 rules too. In these checks an
 * empty optional means public or allowed, and a text is the kind or the reason for refusal. No
 * name is resolved here.
 */
#include "common/address_policy.h"

#include <cstdint>

#include "common/text.h"

namespace korvex {
namespace {

std::optional<std::string> ipv4_kind(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  // 0.0.0.0 itself connects to this machine on Linux; the rest of 0/8 is "this network".
  if (in(0x00000000u, 8)) return "unspecified";
  if (in(0x7f000000u, 8)) return "loopback";
  if (in(0x0a000000u, 8) || in(0xac100000u, 12) || in(0xc0a80000u, 16)) return "private";
  // Carrier-grade NAT space, also what overlay networks hand out to the machines of a user.
  if (in(0x64400000u, 10)) return "shared (carrier-grade NAT)";
  // Cloud metadata services answer on 169.254.169.254.
  if (in(0xa9fe0000u, 16)) return "link-local";
  if (in(0xc0000000u, 24) || in(0xc6120000u, 15)) return "reserved";  // protocol assignments, benchmarking
  if (a == 0xffffffffu) return "broadcast";
  if (in(0xe0000000u, 4)) return "multicast";
  if (in(0xf0000000u, 4)) return "reserved";
  return std::nullopt;
}

// Reads four bytes in network order, so the result fits ipv4_kind; `from` may be at most 12 in the
// 16-byte address.
std::uint32_t ipv4_at(const Q_IPV6ADDR& a, int from) {
  return (std::uint32_t(a[from]) << 24) | (std::uint32_t(a[from + 1]) << 16) | (std::uint32_t(a[from + 2]) << 8) |
         std::uint32_t(a[from + 3]);
}

// The range is half open: `to` itself is not tested.
bool zeros(const Q_IPV6ADDR& a, int from, int to) {
  for (int i = from; i < to; ++i)
    if (a[i] != 0) return false;
  return true;
}

// The order matters: :: and ::1 also start with twelve zero bytes, so they are named before the
// compatible form below would call them reserved.
std::optional<std::string> ipv6_kind(const Q_IPV6ADDR& a) {
  if (zeros(a, 0, 16)) return "unspecified";
  if (zeros(a, 0, 15) && a[15] == 1) return "loopback";
  // ::ffff:a.b.c.d (mapped) and ::ffff:0:a.b.c.d (translated) reach the IPv4 address.
  if (zeros(a, 0, 10) && a[10] == 0xff && a[11] == 0xff) return ipv4_kind(ipv4_at(a, 12));
  if (zeros(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0) return ipv4_kind(ipv4_at(a, 12));
  // ::a.b.c.d (the old compatible form) is routed nowhere but the IPv4 address's own host.
  if (zeros(a, 0, 12)) {
    const std::uint32_t v4 = ipv4_at(a, 12);
    return (v4 >> 24) == 0 ? "reserved" : ipv4_kind(v4).value_or("reserved");
  }
  // The NAT64 prefix: the gateway connects to the IPv4 address it carries.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
    if (zeros(a, 4, 12)) return ipv4_kind(ipv4_at(a, 12));
    if (a[4] == 0x00 && a[5] == 0x01) return "private";  // local-use NAT64
  }
  if (a[0] == 0x20 && a[1] == 0x02) return ipv4_kind(ipv4_at(a, 2));  // 6to4
  if (a[0] == 0x01 && zeros(a, 1, 8)) return "reserved";              // discard-only
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
  // match here, fec0 to feff on the next line.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local";
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local";
  // Masking the lowest bit lets both fc and fd match.
  if ((a[0] & 0xfe) == 0xfc) return "unique-local";
  if (a[0] == 0xff) return "multicast";
  return std::nullopt;
}

// One part of a numeric IPv4 host: decimal, octal after a leading 0, hex after 0x.
std::optional<std::uint64_t> number_part(const QString& part) {
  if (part.isEmpty()) return std::nullopt;
  int base = 10;
  QString digits = part;
  if (digits.size() >= 2 && digits[0] == QLatin1Char('0') && (digits[1] == QLatin1Char('x') || digits[1] == QLatin1Char('X'))) {
    base = 16;
    digits = digits.mid(2);
    if (digits.isEmpty()) return 0;
  } else if (digits.size() >= 2 && digits[0] == QLatin1Char('0')) {
    base = 8;
    digits = digits.mid(1);
  }
  std::uint64_t value = 0;
  for (const QChar c : digits) {
    // QChar::isDigit also accepts digits of other scripts, hence the ASCII limit. The 99 is above
    // every base, so any other character is refused below, as is the 8 in "08".
    const int d = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                  : (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')) ? c.toLower().unicode() - 'a' + 10
                                                                                          : 99;
    if (d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // long input cannot overflow the 64-bit number.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return value;
}

std::optional<QHostAddress> numeric_ipv4(QString host) {
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);
  const QStringList parts = host.split(QLatin1Char('.'));
  if (parts.isEmpty() || parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> value = number_part(parts[i]);
    if (!value) return std::nullopt;
    const bool last = i + 1 == parts.size();
    // The last part fills every byte that the parts before it left.
    const int bits = last ? 8 * static_cast<int>(5 - parts.size()) : 8;
    if (*value >> bits) return std::nullopt;
    // "127.1" has two parts, so the last gets 24 bits: 127 << 24 | 1 is 127.0.0.1.
    address = last ? (address << bits) | *value : (address << 8) | *value;
  }
  return QHostAddress(static_cast<quint32>(address));
}

QString normalised_name(QString host) {
  host = host.toLower();
  while (host.endsWith(QLatin1Char('.'))) host.chop(1);
  return host;
}

// The explicit port, else the default of the scheme; -1 for schemes other than http and https.
int port_of(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

bool same_host(const QString& a, const QString& b) {
  const std::optional<QHostAddress> na = numeric_host(a);
  const std::optional<QHostAddress> nb = numeric_host(b);
  if (na || nb) return na && nb && *na == *nb;
  return normalised_name(a) == normalised_name(b);
}

}  // namespace

std::optional<std::string> non_public_address_kind(const QHostAddress& address) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) return ipv4_kind(address.toIPv4Address());
  if (address.protocol() == QAbstractSocket::IPv6Protocol) return ipv6_kind(address.toIPv6Address());
  // Any other protocol, such as that of a null QHostAddress, still gets a kind, so it is not taken
  // for public.
  return "unknown";
}

std::optional<QHostAddress> numeric_host(const QString& text) {
  QString host = text.trimmed();
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  if (host.contains(QLatin1Char(':'))) {
    const QHostAddress v6(host);
    if (v6.protocol() == QAbstractSocket::IPv6Protocol) return v6;
    return std::nullopt;
  }
  return numeric_ipv4(host);
}

std::string address_kind_phrase(const std::string& kind) {
  // "an unspecified", but "a unique-local".
  const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind[0]) != std::string_view::npos &&
                     !kind.starts_with("uni");
  return (vowel ? "an " : "a ") + kind + " address";
}

bool is_exempt_host(const QUrl& url, const std::vector<std::string>& exempt_hosts) {
  const QString host = url.host();
  if (host.isEmpty()) return false;
  const int port = port_of(url);
  for (const std::string& entry : exempt_hosts) {
    // Entries are written without a scheme; adding one lets QUrl split host from port, brackets
    // included.
    const QUrl named(QStringLiteral("http://") + qstr(trim(entry)));
    if (!named.isValid() || named.host().isEmpty()) continue;
    if (!same_host(named.host(), host)) continue;
    // An entry without a port matches any. "name:443" matches an https address that states no
    // port, because port_of fills in 443.
    if (named.port(-1) == -1 || named.port(-1) == port) return true;
  }
  return false;
}

std::string exempt_entry_of(const QUrl& url) {
  return sstr(url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded));
}

std::optional<std::string> refused_link(const QUrl& url, const std::vector<std::string>& exempt_hosts) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("mailto")) return std::nullopt;
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
    return "only web and mail links are opened";
  const QString host = url.host();
  if (host.isEmpty()) return "the link names no host";
  // Exemption is tested before the name and number checks, so an exempt localhost or private
  // address is allowed.
  if (is_exempt_host(url, exempt_hosts)) return std::nullopt;
  const QString name = normalised_name(host);
  // The dot in the suffix keeps a name like "mylocalhost" from matching.
  if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
    return "the link leads to this computer";
  if (const std::optional<QHostAddress> number = numeric_host(host)) {
    if (const std::optional<std::string> kind = non_public_address_kind(*number))
      return "the link leads to " + address_kind_phrase(*kind);
  }
  return std::nullopt;
}

}  // namespace korvex
