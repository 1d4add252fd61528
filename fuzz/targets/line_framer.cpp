// The framer that splits a peer's bytes into lines: the pieces the bytes arrive in change
// nothing, no line handed on is over the limit, and with nothing dropped the lines put back
// together are the input.
#include "fuzz_support.h"
#include "common/line_framer.h"

namespace {

struct Seen {
  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, std::optional<korvex::Json>>> drops;
  std::vector<char> order;  // 'l' or 'd' per output
  bool operator==(const Seen&) const = default;
};

Seen run(korvex::LineFramer& framer, const std::vector<std::string_view>& parts) {
  Seen seen;
  const auto on_line = [&](std::string_view line) {
    FUZZ_CHECK(line.size() <= framer.max_line());
    seen.lines.emplace_back(line);
    seen.order.push_back('l');
  };
  const auto on_drop = [&](const korvex::DroppedLine& d) {
    FUZZ_CHECK(d.bytes > framer.max_line());
    seen.drops.emplace_back(d.bytes, d.id);
    seen.order.push_back('d');
  };
  for (const auto part : parts) framer.feed(part, on_line, on_drop);
  framer.finish(on_line, on_drop);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: line ends and the piece sizes; second: the line limit.
  const auto ends = data[0] & 1 ? korvex::LineFramer::Ends::Any : korvex::LineFramer::Ends::Newline;
  const std::size_t max_line = 1 + data[1] % 64;
  const std::string_view input = fuzz::text(data + 2, size - 2);

  korvex::LineFramer whole(max_line, ends);
  const Seen a = run(whole, {input});
  korvex::LineFramer split(max_line, ends);
  const Seen b = run(split, fuzz::pieces(input, data[0]));
  FUZZ_CHECK(a == b);

  if (a.drops.empty() && ends == korvex::LineFramer::Ends::Newline) {
    std::string joined;
    for (std::size_t i = 0; i < a.lines.size(); ++i) joined += (i ? "\n" : "") + a.lines[i];
    if (!input.empty() && input.back() == '\n') joined += '\n';
    FUZZ_CHECK(joined == input);
  }
  return 0;
}
