#pragma once
// Helpers of the history tests: dating stored conversations, and typing any letters.
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include "history/history_types.h"

namespace korvex::test {

// The store dates a conversation by its last append; an earlier run's conversations are
// dated here, straight in the file.
inline void set_updated(const std::string& file, history::ConversationId id, std::int64_t ms) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE conversations SET updated = " + std::to_string(ms) + " WHERE id = " + std::to_string(id);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Types text that may hold any letters (QTest's key names cover only ASCII).
inline void type_text(QWidget* widget, const QString& text) {
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(widget, &release);
  }
}

}  // namespace korvex::test
