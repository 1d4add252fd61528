/*
 * Checks a message from the model and hands it back as a successful result whose metadata holds
 * the text and the attachments. Nothing is shown and no file is opened here, so "Message sent"
 * means only that the arguments were accepted. parameters() describes the expected arguments to
 * the model, while execute() does its own, looser checking of what arrives.
 */
#include "skills/builtin/message_skill.h"

#include "common/json_text.h"

namespace korvex {

std::string MessageSkill::name() const { return "message"; }

std::string MessageSkill::description() const {
  return "Send a message to the user, optionally with file attachments.\n"
         "\n"
         "Use this tool to communicate with the user:\n"
         "- Explain what you're about to do\n"
         "- Report progress or findings\n"
         "- Ask questions or request confirmation\n"
         "- Provide final answers\n"
         "\n"
         "When your answer includes files you created (charts, documents, exports, images), attach them.\n"
         "Images are shown as clickable previews, documents with file type icons.\n"
         "\n"
         "Parameters:\n"
         "  text (string, required): The message to send to the user\n"
         "  attachments (array, optional): List of files to attach. Each item: {\"file_path\": \"/absolute/path\"}\n"
         "\n"
         "Example: {\"text\": \"4\"}\n"
         "Example: {\"text\": \"Here is the chart\", \"attachments\": [{\"file_path\": \"/home/user/Downloads/chart.png\"}]}\n"
         "Example: {\"text\": \"Created the report\", \"attachments\": [{\"file_path\": \"/home/user/Downloads/report.xlsx\"}]}";
}

Json MessageSkill::parameters() const {
  Json text = Json::object();
  text["type"] = "string";
  text["description"] = "The message to display to the user";

  Json file_path = Json::object();
  file_path["type"] = "string";
  file_path["description"] = "Absolute path to the file";
  Json file_name = Json::object();
  file_name["type"] = "string";
  file_name["description"] = "Display name (optional, defaults to filename from path)";
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json::object();
  item["properties"]["file_path"] = file_path;
  item["properties"]["file_name"] = file_name;
  // file_name stays optional. This is only the schema's rule: execute() does not look inside the
  // items.
  item["required"] = Json::array({"file_path"});

  Json attachments = Json::object();
  attachments["type"] = "array";
  attachments["items"] = item;
  attachments["description"] = "Files to attach (images shown as previews, documents with type icons)";

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["text"] = text;
  schema["properties"]["attachments"] = attachments;
  schema["required"] = Json::array({"text"});
  return schema;
}

QCoro::Task<SkillResult> MessageSkill::execute(SkillContext, Json arguments) {
  std::string text;
  // Arguments that are no object leave the text empty and so end in the same refusal as a missing
  // text.
  if (arguments.is_object()) {
    const auto it = arguments.find("text");
    // A model that sends a bare number or flag ({"text": 4}) still means it as the message.
    if (it != arguments.end() && it->is_string()) text = it->get<std::string>();
    else if (it != arguments.end() && (it->is_number() || it->is_boolean())) text = to_json_line(*it);
  }
  if (text.empty()) co_return SkillResult::failure("text is required");

  Json metadata = Json::object();
  metadata["text"] = text;
  // Reached only with a non-empty text, which proves that arguments is an object. An empty list or
  // a value of another type is dropped without an error, so the key, when present, holds at least
  // one item, just as the model wrote it.
  if (const auto it = arguments.find("attachments"); it != arguments.end() && it->is_array() && !it->empty())
    metadata["attachments"] = *it;
  co_return SkillResult(true, "Message sent", std::nullopt, std::move(metadata));
}

}  // namespace korvex
