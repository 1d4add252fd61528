#pragma once
// The block that carries a message's attachments to the model as text: the model reads them
// through its tools, so it gets their names, sizes and paths, never their bytes. The same text
// is saved with the conversation and read back when a saved transcript is shown.
#include <string>
#include <utility>
#include <vector>

#include "llm/message.h"

namespace korvex {

// The request for a message with attachments: the text, then "[Attachments:" with one line
// per image or file. A pasted image without a path is saved under the attachments folder
// first. Without attachments the text itself.
std::string attachment_request_text(const std::string& text, const std::vector<ContentPart>& parts);

// The text and attachments a request was made of, read back from its block; the whole request
// and no attachments when it ends in no block of that form.
std::pair<std::string, std::vector<ContentPart>> split_attachment_request(const std::string& request);

}  // namespace korvex
