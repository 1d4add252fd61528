#pragma once
// Which addresses a request that the model or the service asked for may reach: the web fetch
// and each of its redirects, the account picture, links opened from answers. Words planted in
// a page must not turn the fetch into a reader of the user's router, printer, cloud metadata
// or local services. Tool servers that the user or the build configured are their choice and
// are not vetted here.
//
// Only public unicast addresses pass. Hosts that the build names (its `fetch_allowed_hosts`,
// and the search page's host, which the build chose) are exempt by name: "name" for any port,
// "name:port" for one ("[::1]:8080" for an IPv6 literal).
#include <optional>
#include <string>
#include <vector>

#include <QHostAddress>
#include <QUrl>

namespace korvex {

// What kind of non-public address this is ("loopback", "private", "link-local", ...), or
// nothing for a public unicast address. IPv6 forms that carry an IPv4 address (mapped,
// compatible, NAT64) are judged by that address.
std::optional<std::string> non_public_address_kind(const QHostAddress& address);

// The host as a number when it is written as one in any form that resolvers and browsers
// accept: dotted quad, fewer parts ("127.1"), one number ("2130706433"), octal or hex parts
// ("0x7f.1", "0177.0.0.1"), an IPv6 literal with or without brackets.
std::optional<QHostAddress> numeric_host(const QString& host);

// "a loopback address", "an unspecified address": the kind as people read it.
std::string address_kind_phrase(const std::string& kind);

// Whether the address's host and port are among the exempt hosts.
bool is_exempt_host(const QUrl& url, const std::vector<std::string>& exempt_hosts);

// "host" or "host:port" of an address, as an exempt-host entry naming exactly it.
std::string exempt_entry_of(const QUrl& url);

// Why a link of an answer must not be opened, or nothing when it may be. Only http, https and
// mailto; a web address whose host is a non-public address written as a number, or a name
// that always means this machine ("localhost"), is refused (the browser resolves other names).
std::optional<std::string> refused_link(const QUrl& url, const std::vector<std::string>& exempt_hosts);

}  // namespace korvex
