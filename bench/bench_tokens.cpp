// Counts the cl100k_base tokens of each file named on the command line.
// stdout: one line "COUNT<TAB>FILE" per file. stderr: the rank-load time, per file its size,
// time and throughput, and the processor time of the whole process, so that scripts can
// compare with a reference encoder.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "core/tokens.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this process: on a shared machine it tells our own cost apart from waiting.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  text.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  try {
    const auto load_start = std::chrono::steady_clock::now();
    const double load_cpu = cpu_ms();
    korvex::load_token_ranks();
    std::fprintf(stderr, "rank load: %.2f ms (cpu %.2f ms)\n", ms_since(load_start), cpu_ms() - load_cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string text;
    if (!read_file(argv[i], text)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    const std::size_t count = korvex::count_tokens(text);
    const double ms = ms_since(start);
    const double cpu = cpu_ms() - cpu_start;
    std::printf("%zu\t%s\n", count, argv[i]);
    std::fprintf(stderr, "%s: %zu bytes, %.2f ms (cpu %.2f ms), %.2f MB/s\n", argv[i], text.size(), ms, cpu,
                 ms > 0 ? text.size() / 1e6 / (ms / 1e3) : 0.0);
  }
  // From process start: the whole cost of this run, loading of libraries included.
  std::fprintf(stderr, "process cpu: %.2f ms\n", cpu_ms());
  return status;
}
