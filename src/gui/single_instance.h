#pragma once
// One running desktop per user and display. The first start holds a lock file and listens on a
// local socket beside it, in the user's runtime folder; a later start on the same display finds
// the lock held, asks the first over the socket to bring its window forward and ends. Nothing
// the socket receives does more than that.
#include <memory>
#include <optional>
#include <string>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace korvex {

// Where the lock and the socket of this user's session on this display live.
struct InstanceNames {
  QString folder;  // private to the user (0700)
  QString lock_path;
  QString server_name;  // a full socket path on Unix, a pipe name on Windows
};

// The names for this user and the display the process would show its windows on (WAYLAND_DISPLAY
// or DISPLAY; a session without either has one name of its own). The folder is XDG_RUNTIME_DIR
// when it is the user's own and private, else a private folder of the user's under the system's
// temporary folder, created when missing. Nothing when no such folder can be had; `problem` then
// says why.
std::optional<InstanceNames> instance_names(std::string* problem = nullptr);

class InstanceGuard : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    first,      // this process runs the desktop and answers later starts
    forwarded,  // another instance runs on this display and was asked to come forward
    unguarded,  // no lock could be had at all: this process runs, alone or not
  };

  explicit InstanceGuard(InstanceNames names, QObject* parent = nullptr);
  ~InstanceGuard() override;

  // Takes the lock or asks its holder to come forward. Blocks for a few seconds at most: a
  // holder that is gone (its process ended) or does not answer on the socket does not keep
  // this start from running.
  Outcome acquire();
  // Why the outcome was "unguarded" or how an old lock was taken over, for the log.
  const std::string& note() const { return _note; }
  // Stops answering and gives the lock up; also done by the destructor.
  void release();

 Q_SIGNALS:
  // Another start on this display asked for the window to come forward.
  void raise_requested();

 private:
  bool _ask_holder_to_raise();
  bool _listen();
  void _on_connection();

  InstanceNames _names;
  std::unique_ptr<QLockFile> _lock;
  QLocalServer* _server = nullptr;
  std::string _note;
  int _open_connections = 0;
};

}  // namespace korvex
