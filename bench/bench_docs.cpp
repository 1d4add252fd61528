// The document actions of local_pc, timed in-process, and the tool server's peak memory while
// it reads a workbook. bench/docs.sh sets the figures beside pdftotext and openpyxl measured
// in the same run.
//   bench_docs generate-pdf FILE PAGES     writes a PDF of at least PAGES pages with our writer
//   bench_docs pdf FILE RUNS               best times: read_doc as the tool runs it, and the
//                                          text of every page (what pdftotext produces)
//   bench_docs xlsx FILE RUNS              best times: info + read_doc as the tool runs them,
//                                          and info + the text of every row
//   bench_docs memory AGENT FILE           the tool server's peak resident memory (VmHWM)
//                                          after start-up, and after info + read_doc of FILE
// Each prints one JSON line (microseconds, kilobytes).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <string>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>

#include "common/json_text.h"
#include "common/text.h"
#include "skills/builtin/docs_formats.h"
#include "skills/builtin/local_pc.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t EVERYTHING = std::numeric_limits<std::size_t>::max();

long long best_us(int runs, const std::function<void()>& work) {
  long long best = -1;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    work();
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (best < 0 || us < best) best = us;
  }
  return best;
}

SkillResult tool(LocalPCSkill& skill, Json arguments) {
  SkillResult r = QCoro::waitFor(skill.execute(SkillContext{}, std::move(arguments)));
  if (!r.success) {
    std::cerr << "local_pc failed: " << r.error.value_or("") << std::endl;
    std::exit(1);
  }
  return r;
}

Json call_args(const char* action, const std::string& path) {
  Json a = Json::object();
  a["action"] = action;
  a["path"] = path;
  return a;
}

// Report-like text: a heading and 44 one-line paragraphs fill an A4 page.
int generate_pdf(const std::string& file, int pages) {
  std::string content;
  for (int line = 0; line < pages * 44; ++line) {
    if (line % 44 == 0) content += "## Section " + std::to_string(line / 44 + 1) + "\n";
    content += "Line " + std::to_string(line) + ": the quarterly figures rose by " + std::to_string(line % 97) +
               " percent against the plan.\n";
  }
  docs::write_pdf(file, content);
  std::cout << "{\"pages\": " << docs::pdf_page_count(file, file) << "}" << std::endl;
  return 0;
}

int bench_pdf(const std::string& file, int runs) {
  LocalPCSkill skill;
  std::size_t chars = 0;
  const long long full = best_us(runs, [&] { chars = char_count(docs::read_pdf_text(file, file, std::nullopt, EVERYTHING, nullptr)); });
  const long long read_doc = best_us(runs, [&] { tool(skill, call_args("read_doc", file)); });
  std::cout << "{\"full_text_us\": " << full << ", \"full_text_chars\": " << chars << ", \"read_doc_us\": " << read_doc
            << "}" << std::endl;
  return 0;
}

int bench_xlsx(const std::string& file, int runs) {
  LocalPCSkill skill;
  std::size_t chars = 0;
  long long rows = 0;
  const long long as_tool = best_us(runs, [&] {
    rows = tool(skill, call_args("info", file)).metadata["rows"].get<long long>();
    tool(skill, call_args("read_doc", file));
  });
  const long long full = best_us(runs, [&] {
    tool(skill, call_args("info", file));
    chars = char_count(docs::read_xlsx_text(file, file, std::nullopt, EVERYTHING, nullptr));
  });
  std::cout << "{\"info_read_doc_us\": " << as_tool << ", \"info_full_text_us\": " << full << ", \"rows\": " << rows
            << ", \"full_text_chars\": " << chars << "}" << std::endl;
  return 0;
}

long long peak_kb(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

int bench_memory(const std::string& agent, const std::string& file) {
  QProcess server;
  server.start(QString::fromStdString(agent), {"--mcp-server"});
  if (!server.waitForStarted()) return 1;
  std::string pending;
  auto exchange = [&](const Json& message) {
    server.write(QByteArray::fromStdString(to_json_line(message) + "\n"));
    for (;;) {
      const std::size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        const Json reply = Json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (reply.contains("id") && reply["id"] == message["id"]) return reply;
        continue;
      }
      if (!server.waitForReadyRead(120000)) {
        std::cerr << "the tool server did not answer" << std::endl;
        std::exit(1);
      }
      pending += sstr(server.readAllStandardOutput());
    }
  };
  Json init = Json::parse(
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})");
  exchange(init);
  server.write("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n");
  const long long idle = peak_kb(server.processId());
  int id = 2;
  for (const char* action : {"info", "read_doc"}) {
    Json call = Json::object();
    call["jsonrpc"] = "2.0";
    call["id"] = id++;
    call["method"] = "tools/call";
    call["params"] = Json::object();
    call["params"]["name"] = "local_pc";
    call["params"]["arguments"] = call_args(action, file);
    const Json reply = exchange(call);
    if (reply.value("result", Json::object()).value("isError", true)) {
      std::cerr << "tool call failed: " << to_json_line(reply) << std::endl;
      return 1;
    }
  }
  const long long after = peak_kb(server.processId());
  server.closeWriteChannel();
  server.waitForFinished(5000);
  std::cout << "{\"idle_peak_kb\": " << idle << ", \"peak_kb\": " << after << "}" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "generate-pdf" && argc >= 4) return generate_pdf(argv[2], std::atoi(argv[3]));
    if (mode == "pdf" && argc >= 4) return bench_pdf(argv[2], std::atoi(argv[3]));
    if (mode == "xlsx" && argc >= 4) return bench_xlsx(argv[2], std::atoi(argv[3]));
    if (mode == "memory" && argc >= 4) return bench_memory(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << mode << " failed: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: bench_docs generate-pdf FILE PAGES | pdf FILE RUNS | xlsx FILE RUNS | memory AGENT FILE\n";
  return 2;
}
