// What confinement adds to a command's start: the same trivial command through run_child,
// with the ruleset built and applied and without, side by side.
//   bench_confine [RUNS]   prints the median wall time of each in microseconds, and of
//                          building the ruleset alone
#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "common/child_process.h"
#include "common/confinement.h"

using namespace korvex;

namespace {

QCoro::Task<ChildOutcome> run_once(std::shared_ptr<const Confinement> confinement) {
  ChildRequest request;
  request.program = QStringLiteral("/bin/true");
  request.confinement = std::move(confinement);
  co_return co_await run_child(std::move(request));
}

long long median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (landlock_abi() == 0) std::cerr << "note: this kernel offers no Landlock; both columns run unconfined\n";
  std::vector<long long> off, on, build;
  for (int i = 0; i < runs; ++i) {
    for (const bool confine : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<const Confinement> c = Confinement::for_command({}, confine);
      const auto built = std::chrono::steady_clock::now();
      const ChildOutcome outcome = QCoro::waitFor(run_once(c));
      const auto end = std::chrono::steady_clock::now();
      if (outcome.end != ChildOutcome::End::exited || outcome.exit_code != 0) {
        std::cerr << "the command failed: " << outcome.err << outcome.start_error << "\n";
        return 1;
      }
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
      (confine ? on : off).push_back(us);
      if (confine) build.push_back(std::chrono::duration_cast<std::chrono::microseconds>(built - start).count());
    }
  }
  std::cout << "{\"abi\": " << landlock_abi() << ", \"runs\": " << runs << ", \"unconfined_median_us\": " << median(off)
            << ", \"confined_median_us\": " << median(on) << ", \"ruleset_median_us\": " << median(build) << "}"
            << std::endl;
  return 0;
}
