// The grep action of local_pc over a tree of files, timed in-process (no tool-server round trip).
//   bench_grep generate DIR [FILES]        writes the tree: FILES text files in folders of 100
//   bench_grep run DIR PATTERN [RUNS]      prints the best wall time in microseconds and the
//                                          result's counters as one JSON line
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "skills/builtin/local_pc.h"

using namespace korvex;
namespace fs = std::filesystem;

namespace {

// Source-like text: identifiers, comments, numbers; about 60 lines and 2.5 KB per file. The
// word "return" appears in most files, "zqxjv_absent" in none.
void generate(const fs::path& dir, int files) {
  static const char* words[] = {"int",    "value", "return", "buffer", "count", "struct", "static", "const",
                                "result", "index", "size",   "node",   "next",  "data",   "error",  "config"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int f = 0; f < files; ++f) {
    const fs::path folder = dir / ("dir" + std::to_string(f / 100));
    fs::create_directories(folder);
    std::ofstream out(folder / ("file" + std::to_string(f) + ".c"), std::ios::binary);
    for (int line = 0; line < 60; ++line) {
      const int n = 3 + static_cast<int>(next() % 6);
      if (next() % 7 == 0) out << "    // ";
      else out << "    ";
      for (int w = 0; w < n; ++w) out << words[next() % 16] << (w + 1 < n ? " " : "");
      out << " = " << (next() % 100000) << ";\n";
    }
  }
}

QCoro::Task<SkillResult> grep_once(LocalPCSkill* skill, std::string dir, std::string pattern) {
  Json args = Json::object();
  args["action"] = "grep";
  args["pattern"] = pattern;
  args["path"] = dir;
  co_return co_await skill->execute(SkillContext{}, std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 3) {
    generate(argv[2], argc >= 4 ? std::stoi(argv[3]) : 10000);
    return 0;
  }
  if (mode != "run" || argc < 4) {
    std::cerr << "usage: bench_grep generate DIR [FILES] | bench_grep run DIR PATTERN [RUNS]\n";
    return 2;
  }
  const int runs = argc >= 5 ? std::stoi(argv[4]) : 5;
  LocalPCSkill skill;
  long long best = -1;
  SkillResult last;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    last = QCoro::waitFor(grep_once(&skill, argv[2], argv[3]));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || us < best) best = us;
  }
  if (!last.success) {
    std::cerr << "grep failed: " << last.error.value_or("") << "\n";
    return 1;
  }
  std::cout << "{\"best_us\": " << best << ", \"match_count\": " << last.metadata["match_count"]
            << ", \"files_searched\": " << last.metadata["files_searched"] << "}" << std::endl;
  return 0;
}
