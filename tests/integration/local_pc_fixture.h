#pragma once
// The local_pc tool through the real tool-server child, one server per test, started in a
// fresh folder with a fake home folder so that relative paths and "~" land in the test's own
// files.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <QDir>
#include <QTemporaryDir>

#include "config/settings.h"
#include "mcp/registry.h"
#include "support/test_util.h"

namespace korvex::test {

inline Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json a = Json::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

class LocalPCServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = std::filesystem::canonical(std::filesystem::path(dir_.path().toStdString()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    old_home_ = qgetenv("HOME");
    old_cwd_ = QDir::currentPath();
    qputenv("HOME", QByteArray::fromStdString((root_ / "home").string()));
    QDir::setCurrent(QString::fromStdString(work().string()));
    settings::set_api_key("wire-test-key");
    registry_ = test::run(create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<MCPServerConfig>{}));
  }
  void TearDown() override {
    if (registry_) test::run(registry_->close_all());
    QDir::setCurrent(old_cwd_);
    qputenv("HOME", old_home_);
  }
  SkillResult call(Json a) { return test::run(registry_->call_tool("local_pc", std::move(a))); }
  std::filesystem::path work() const { return root_ / "work"; }

  QTemporaryDir dir_;
  std::filesystem::path root_;
  QByteArray old_home_;
  QString old_cwd_;
  std::unique_ptr<MCPRegistry> registry_;
};

}  // namespace korvex::test
