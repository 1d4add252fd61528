#pragma once
// Confining a command the user allowed: before it starts, the child limits itself through the
// kernel's Landlock rules, so that it can change files only in its working folder, the
// workspace and the temporary folders, and cannot read the program's own folder or the usual
// secret stores. The rules are built in the parent (ordinary code may run there); the child,
// between fork and exec, only makes the two system calls that apply them.
#include <memory>
#include <string>
#include <vector>

namespace korvex {

class Confinement {
 public:
  enum class State { confined, off, unavailable };

  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  ~Confinement();

  State state() const { return _state; }
  int abi() const { return _abi; }
  // The folders a confined command may change, as shown to the user ("~" for the home folder).
  const std::vector<std::string>& writable() const { return _writable; }
  // The ruleset the child applies to itself; -1 when nothing is applied.
  int ruleset_fd() const { return _fd; }
  // One line for the user and the model: "Can change files in: ~/korvex, /tmp, ~/project" or
  // "Not confined: ...", in English or (language "ru") Russian. The permission dialog is
  // drawn by a layer below the window's translations, so both texts live here.
  std::string line(const std::string& language = "en") const;

  // The confinement of a command started in `working_folder` (empty: the current folder);
  // `enabled` is the user's setting.
  // `network` false: no TCP connect or bind, where the kernel's rules reach the network.
  static std::shared_ptr<const Confinement> for_command(const std::string& working_folder, bool enabled,
                                                        bool network = true);
  // The same confinement described only, for the permission dialog: no ruleset is built.
  static std::shared_ptr<const Confinement> shown_for(const std::string& working_folder, bool enabled,
                                                      bool network = true);

  enum class Network { open, closed, cannot_close };
  Network network() const { return _network; }

 private:
  Confinement() = default;
  static std::shared_ptr<const Confinement> _make(const std::string& working_folder, bool enabled, bool network,
                                                  bool build);
  Network _network = Network::open;
  State _state = State::off;
  int _abi = 0;
  int _fd = -1;
  std::vector<std::string> _writable;
};

// Whether a failed command's output shows a refused access (the system's own wording of
// EACCES or EPERM), after which the result says where the command may write.
bool looks_refused(const std::string& output);

// The Landlock ABI version the running kernel offers to this process; 0 when it offers none.
int landlock_abi();

// Applies a prepared ruleset to the calling process. Only system calls, nothing else:
// safe in a child between fork and exec. On failure writes a line to standard error and ends
// the process, so that a command is never run with less confinement than it was shown with.
void apply_confinement_in_child(int ruleset_fd) noexcept;

}  // namespace korvex
