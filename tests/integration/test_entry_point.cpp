// The real executable: which side the command line starts, and a bad build configuration
// stopping start-up.
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/test_util.h"

using korvex::Json;

namespace {

void start(QProcess& p, const QStringList& args, const QString& build_config = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("BUILD_CONFIG");
  if (!build_config.isEmpty()) env.insert("BUILD_CONFIG", build_config);
  p.setProcessEnvironment(env);
  p.start(KORVEX_AGENT_BIN, args);
  ASSERT_TRUE(p.waitForStarted(10000));
}

}  // namespace

TEST(EntryPoint, ToolServerWithClosedInputEndsCleanly) {
  QProcess p;
  p.setStandardInputFile(QProcess::nullDevice());
  start(p, {"--mcp-server"});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardOutput(), QByteArray());  // nothing but protocol goes there
}

TEST(EntryPoint, OptionAnywhereInTheArgumentsServesTheProtocol) {
  QProcess p;
  start(p, {"--lang", "ru", "--mcp-server", "extra"});
  p.write("{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"ping\"}\n");
  ASSERT_TRUE(korvex::test::wait_until([&] {
    p.waitForReadyRead(50);
    return p.canReadLine();
  }, std::chrono::seconds(20)));
  const Json reply = Json::parse(p.readLine().toStdString(), nullptr, false);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0);
}

TEST(EntryPoint, UnreadableBuildConfigurationStopsStartUp) {
  QTemporaryDir dir;
  const QString path = dir.filePath("broken.yaml");
  korvex::test::write_file(path.toStdString(), "name: Acme\nmode: [b2c\n");
  // Both sides: the tool server, and the desktop, which without a visible display must not
  // block on a message box nobody can see.
  for (const QStringList& args : {QStringList{"--mcp-server"}, QStringList{}}) {
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    start(p, args, path);
    ASSERT_TRUE(p.waitForFinished(20000)) << args.join(' ').toStdString();
    EXPECT_EQ(p.exitCode(), 1);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find(path.toStdString()), std::string::npos) << err;
    EXPECT_NE(err.find("line "), std::string::npos) << err;
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
  }
}
