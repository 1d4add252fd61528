#pragma once
// A tool server's question to the user: the server's name and message above a form built from
// its schema, each field holding its default, and Accept, Decline and Cancel. Accept sends
// only an answer the form allows; until then the problems are shown beside their fields.
// The host opens it window-modally with open() and reads reply() when finished arrives.
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDialog>

#include "mcp/client.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvex {

class LiteralTextView;

class ElicitationDialog : public QDialog {
  Q_OBJECT
 public:
  ElicitationDialog(const std::string& server, const std::string& message, ElicitationForm form,
                    QWidget* parent = nullptr);

  // Cancel until a choice is made: closing the dialog in any other way is not answering.
  const ElicitationReply& reply() const { return _reply; }
  const ElicitationForm& form() const { return _form; }

  // The answer the fields hold now, and the first problem with it (none: it may be sent).
  std::pair<Json, std::optional<ElicitationProblem>> current_answer() const;

  QPushButton* accept_button() const { return _accept; }
  QPushButton* decline_button() const { return _decline; }
  QPushButton* cancel_button() const { return _cancel; }
  // The editor of a field (a line edit, check box, combo box, or the group of a multiple
  // choice), and the label under it that tells what is wrong (hidden while nothing is).
  QWidget* editor(const std::string& field) const;
  QLabel* problem_label(const std::string& field) const;

  void done(int result) override;

  // The problem in the user's language.
  static QString problem_text(const ElicitationField& field, const ElicitationProblem& problem);

 private:
  struct Row {
    const ElicitationField* field;
    QLineEdit* line = nullptr;
    QCheckBox* check = nullptr;
    QComboBox* combo = nullptr;
    QWidget* group = nullptr;
    std::vector<QCheckBox*> options;
    QLabel* problem = nullptr;
  };
  // The field's value as typed (nothing: left empty), or the problem in reading it.
  std::optional<Json> _value(const Row& row, std::optional<ElicitationProblem>& problem) const;
  void _on_accept();
  void _finish(ElicitationReply::Action action, Json content);

  std::string _server;
  ElicitationForm _form;
  ElicitationReply _reply;
  bool _finished = false;
  std::vector<Row> _rows;
  QPushButton* _accept;
  QPushButton* _decline;
  QPushButton* _cancel;
};


}  // namespace korvex
