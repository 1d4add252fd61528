// The tool server going away, however it is asked to, takes the commands of calls still in
// flight with it: they run in sessions of their own and would otherwise outlive it.
#include <signal.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mcp_test_support.h"
#include "support/test_util.h"

namespace korvex::test {
namespace {

bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ToolServerShutdown, CommandsInFlightEndWithTheServer) {
  enum class Ending { terminate, close_input };
  for (Ending ending : {Ending::terminate, Ending::close_input}) {
    QTemporaryDir dir;
    const std::string pid_file = dir.filePath("pid").toStdString();
    RawToolServer server(/*debug_tools=*/false);
    Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", "local_pc"},
                             {"arguments", {{"action", "shell"}, {"command", "echo $$ > '" + pid_file + "'; exec sleep 300"},
                                            {"timeout", 300}}}}}};
    server.send(call.dump());
    long pid = 0;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> pid) && pid > 0;
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(process_alive(pid));
    if (ending == Ending::terminate) {
      server.process.terminate();
    } else {
      server.process.closeWriteChannel();
    }
    ASSERT_TRUE(server.process.waitForFinished(20000));
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(10)))
        << "the command outlived the server (" << static_cast<int>(ending) << ")";
    if (process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
}  // namespace korvex::test
