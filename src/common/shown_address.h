#pragma once
// A server's address as logs, messages and the settings page show it. The address the user
// wrote may carry credentials ("user:password@"), a key in its query ("?api_key=...") or a
// token in its fragment; its entry's headers carry more. None of that may reach standard error
// (the system journal), the settings page or a message the model reads.
#include <string>
#include <string_view>
#include <vector>

class QUrl;

namespace korvex {

// Scheme, host, port and path: "http://127.0.0.1:8080/mcp" for
// "http://alice:pw@127.0.0.1:8080/mcp?api_key=k#t". Works on text that is not a valid address
// too (it is cut by the same rules: what comes before the last "@" of the authority, and
// everything from the first "?" or "#", is left out).
std::string shown_address(std::string_view address);
std::string shown_address(const QUrl& address);

// `text` with every spelling of `address` (as written, as Qt writes it back, percent-decoded)
// made its shown form, and then each remaining secret of it (user, password, query, fragment,
// each query value) and each of `more_secrets` (header values) replaced by "[hidden]".
// Secrets shorter than 4 characters are only hidden as part of the whole address.
std::string without_secrets(std::string text, std::string_view address,
                            const std::vector<std::string>& more_secrets = {});

}  // namespace korvex
