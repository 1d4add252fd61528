/*
 * Checks a request for picture analysis, loads the picture within a size limit and hands it to the
 * vision model together with the user's question. The argument checks come first, then the path,
 * the extension and the presence of a model, so a call that cannot succeed ends before the file is
 * read. The extension table decides both which files are accepted and which media type goes out
 * with the bytes. Problems found on the way come back as failed results with a text.
 */
#include "skills/builtin/vision.h"

#include <filesystem>
#include <map>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "skills/utils/arguments.h"
#include "skills/utils/call_paths.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

// Shown in the refusal of other formats. It repeats the keys of media_types() by hand, so an
// extension added there belongs here and in the tool description too.
const char* const SUPPORTED = ".bmp, .gif, .jpeg, .jpg, .png, .svg, .tiff, .webp";

// The whole file goes into one request as Base64; small enough that a wrong path cannot
// exhaust the process's memory.
constexpr std::size_t MAX_IMAGE_BYTES = MAX_PICTURE_BYTES;

// Keys are lower case and include the dot, so look-ups have to go through lower_extension() first.
const std::map<std::string, std::string>& media_types() {
  static const std::map<std::string, std::string> table = {
      {".bmp", "image/bmp"},      {".gif", "image/gif"},  {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
      {".png", "image/png"},      {".svg", "image/svg+xml"}, {".tiff", "image/tiff"}, {".webp", "image/webp"},
  };
  return table;
}

SkillResult fail(std::string error) { return SkillResult::failure(std::move(error)); }

// Turns "Photo.JPG" into ".jpg". A name without an extension gives an empty string, and so does a
// bare ".png", which the filesystem library takes for a name and not an extension.
std::string lower_extension(const fs::path& p) { return to_lower_unicode(path_text(p.extension())); }

}  // namespace

// Works from the name alone and never opens the file. The fallback type does not arise in
// execute(), which has already refused extensions outside the table.
std::string VisionSkill::media_type(const std::string& file_name) {
  const auto it = media_types().find(lower_extension(path_from_text(file_name)));
  return it == media_types().end() ? "application/octet-stream" : it->second;
}

std::string VisionSkill::description() const {
  return "Analyze images with vision AI.\n"
         "\n"
         "- analyze_image: Send image to vision model with a prompt. Example: {\"action\": \"analyze_image\", "
         "\"path\": \"photo.jpg\", \"prompt\": \"Describe this image\"}\n"
         "  Supports: PNG, JPG, JPEG, GIF, BMP, WebP, TIFF, SVG.\n"
         "  Requires a prompt describing what to analyze or extract from the image.";
}

Json VisionSkill::parameters() const {
  auto prop = [](const char* description) {
    Json p = Json::object();
    p["type"] = "string";
    p["description"] = description;
    return p;
  };
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] = Json::array({"analyze_image"});
  action["description"] = "The operation to perform";
  Json props = Json::object();
  props["action"] = std::move(action);
  props["path"] = prop("Path to the image file");
  props["prompt"] = prop("Question or instruction about the image (required)");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"action", "path", "prompt"});
  return schema;
}

QCoro::Task<SkillResult> VisionSkill::execute(SkillContext ctx, Json arguments) {
  // Anything but an object is treated as no arguments, so it ends in the unknown-action failure
  // below.
  if (!arguments.is_object()) arguments = Json::object();
  const Arg<std::string> action = text_arg(arguments, "action");
  if (action.error) co_return fail(*action.error);
  if (action.value_or("") != "analyze_image")
    co_return fail("Unknown action: " + action.value_or("") + ". Use 'analyze_image'.");

  const Arg<std::string> path_arg = text_arg(arguments, "path");
  if (path_arg.error) co_return fail(*path_arg.error);
  if (!path_arg.present() || path_arg->empty()) co_return fail("path is required for analyze_image");
  const Arg<std::string> prompt_arg = text_arg(arguments, "prompt");
  if (prompt_arg.error) co_return fail(*prompt_arg.error);
  if (!prompt_arg.present() || prompt_arg->empty()) co_return fail("prompt is required for analyze_image");
  const std::string path = *path_arg;
  const std::string prompt = *prompt_arg;

  // The resolved path is used for the file work; the early messages quote the path as the caller
  // wrote it.
  const fs::path abs = resolve_tool_path("vision", "analyze_image", "path", path);
  std::error_code ec;
  // The error_code form reports a failed look-up through its result instead of throwing out of the
  // coroutine.
  const fs::file_status st = fs::status(abs, ec);
  if (!fs::exists(st)) co_return fail("Image not found: " + path);
  const std::string ext = lower_extension(abs);
  if (!media_types().count(ext)) co_return fail("Unsupported image format: " + ext + ". Supported: " + SUPPORTED);
  // Asked before the file is read, so that a missing model does not cost loading the picture.
  if (!ctx.vision_llm) co_return fail("Vision model not configured. Set VISION_MODEL in settings.");

  const std::string file_name = path_text(abs.filename());
  const std::string status_line = "Analyzing " + file_name + "...";
  co_await notify(ctx, status_line);

  // Only a regular file is read, and only up to the limit: a FIFO or device would block the
  // read or never end, and a folder fails with the platform's own message.
  FileBytes read = read_file_bounded(abs, MAX_IMAGE_BYTES);
  if (read.special) co_return fail("Not a regular file: " + path);
  if (read.error) co_return fail(read.error.message() + ": " + path_text(abs));
  // The shift by 20 turns the byte limit into whole megabytes for the message.
  if (read.too_large)
    co_return fail("Image too large (over " + std::to_string(MAX_IMAGE_BYTES >> 20) + " MB): " + path);
  std::string bytes = std::move(read.bytes);

  std::vector<ContentPart> parts;
  // The question goes before the picture in the same user message.
  parts.push_back(ContentPart::from_text(prompt));
  parts.push_back(ContentPart::from_image_data(bytes, media_type(path_text(abs))));
  bytes.clear();
  std::vector<Message> messages;
  messages.push_back(Message::user_rich(std::move(parts)));

  std::optional<Message> answer;
  // The handler only notes the text, and the failed result is built after it. A model error thus
  // ends as an ordinary tool failure and not as an exception for the caller.
  std::optional<std::string> failure;
  try {
    answer = co_await vision_llm_complete(ctx, std::move(messages));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return fail(*failure);
  if (!answer) co_return fail("Vision LLM returned no response");
  // A missing answer is a failure, but an answer without text still counts as success and gets a
  // placeholder.
  std::string output = answer->content.value_or("");
  if (output.empty()) output = "(no analysis returned)";
  Json meta = Json::object();
  meta["file_path"] = path_text(abs);
  meta["file_name"] = file_name;
  co_return SkillResult(true, std::move(output), std::nullopt, meta);
}

}  // namespace korvex
