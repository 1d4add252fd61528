#include "common/confinement.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/paths.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace korvex {

namespace fs = std::filesystem;

#ifdef __linux__
namespace {

// Older uapi headers stop at the second version; the later rights are fixed by the kernel's ABI.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif
// The ruleset's attribute as from the fourth version on, with the network's rights.
struct RulesetAttrNet {
  __u64 handled_access_fs;
  __u64 handled_access_net;
};
constexpr __u64 NET_BIND_TCP = 1ULL << 0;
constexpr __u64 NET_CONNECT_TCP = 1ULL << 1;
constexpr __u64 FS_TRUNCATE = 1ULL << 14;   // ABI 3
constexpr __u64 FS_IOCTL_DEV = 1ULL << 15;  // ABI 5

constexpr __u64 FS_READ = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights that mean something on a file that is not a folder.
constexpr __u64 FS_FILE_RIGHTS = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

__u64 handled_for(int abi) {
  __u64 handled = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the first version's thirteen rights
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= FS_TRUNCATE;
  if (abi >= 5) handled |= FS_IOCTL_DEV;
  return handled;
}

// What a confined command must never read: the program's own folder and the usual secret stores.
std::vector<fs::path> secret_paths(const fs::path& home) {
  static const char* const names[] = {
      ".korvex", ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".netrc", ".password-store",
      ".local/share/keyrings", ".config/gcloud", ".mozilla", ".config/google-chrome", ".config/chromium",
  };
  std::vector<fs::path> out;
  for (const char* name : names) out.push_back(home / name);
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? fs::path() : r;
}

class RulesetBuilder {
 public:
  RulesetBuilder(int fd, __u64 handled) : _fd(fd), _handled(handled) {}

  // Grants `access` beneath `path`. A link is never followed: what it points to has rules of
  // its own, and following it could grant what is kept out. A grant that fails only narrows.
  void grant(const fs::path& path, __u64 access, bool follow = false) {
    access &= _handled;
    if (access == 0 || _fd < 0) return;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      return;
    }
    if (!S_ISDIR(st.st_mode)) access &= FS_FILE_RIGHTS;
    if (access != 0) {
      landlock_path_beneath_attr attr{};
      attr.allowed_access = access;
      attr.parent_fd = fd;
      ::syscall(__NR_landlock_add_rule, _fd, LANDLOCK_RULE_PATH_BENEATH, &attr, 0);
    }
    ::close(fd);
  }

  // Grants `access` on every entry of `dir` except those kept out; a folder that holds one of
  // them is entered instead and gets only `holder_access` itself.
  void grant_except(const fs::path& dir, __u64 access, __u64 holder_access, const std::vector<fs::path>& kept_out,
                    int depth = 0) {
    if (depth > 32 || _fd < 0) return;
    if (holder_access) grant(dir, holder_access);
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : it) {
      const fs::path p = entry.path();
      bool out = false;
      bool holds = false;
      for (const fs::path& k : kept_out) {
        if (is_within(p, k) && is_within(k, p)) out = true;
        else if (is_within(k, p)) holds = true;
      }
      if (out) continue;
      std::error_code type_ec;
      if (holds && entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
        grant_except(p, access, holder_access, kept_out, depth + 1);
      } else if (!holds) {
        grant(p, access);
      }
    }
  }

 private:
  int _fd;
  __u64 _handled;
};

std::string shown(const fs::path& p, const fs::path& home) {
  if (!home.empty() && p != home && is_within(p, home)) return "~/" + p.lexically_relative(home).string();
  return p.string();
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

void apply_confinement_in_child(int ruleset_fd) noexcept {
  if (ruleset_fd < 0) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
      ::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) == 0)
    return;
  static const char message[] = "The command could not be confined, so it was not run.\n";
  [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
  ::_exit(126);
}

std::shared_ptr<const Confinement> Confinement::for_command(const std::string& working_folder, bool enabled,
                                                           bool network) {
  return _make(working_folder, enabled, network, true);
}

std::shared_ptr<const Confinement> Confinement::shown_for(const std::string& working_folder, bool enabled, bool network) {
  return _make(working_folder, enabled, network, false);
}

std::shared_ptr<const Confinement> Confinement::_make(const std::string& working_folder, bool enabled, bool network,
                                                      bool build) {
  std::shared_ptr<Confinement> c(new Confinement());
  if (!enabled) {
    c->_state = State::off;
    return c;
  }
  c->_abi = landlock_abi();
  if (c->_abi == 0) {
    c->_state = State::unavailable;
    return c;
  }
  const __u64 handled = handled_for(c->_abi);
  // Only described (for the dialog): the same folders, no ruleset. A rule to the builder on
  // descriptor -1 is refused by the kernel, so nothing is granted anywhere.
  int ruleset = -1;
  // Without the network: TCP connect and bind handled with no port granted, where the kernel can.
  c->_network = network ? Network::open : (c->_abi >= 4 ? Network::closed : Network::cannot_close);
  if (build) {
    RulesetAttrNet attr{};
    attr.handled_access_fs = handled;
    std::size_t size = sizeof(landlock_ruleset_attr);
    if (c->_network == Network::closed) {
      attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
      size = sizeof attr;
    }
    const long fd = ::syscall(__NR_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
      c->_state = State::unavailable;
      return c;
    }
    ruleset = c->_fd = static_cast<int>(fd);
  }
  c->_state = State::confined;
  RulesetBuilder rules(ruleset, handled);
  const __u64 write = handled & ~FS_READ;

  fs::path home = real_path(path_from_text(home_dir()));
  // Reading: everything but the secrets, whose names may still be listed with their folder's.
  rules.grant_except("/", FS_READ, LANDLOCK_ACCESS_FS_READ_DIR, home.empty() ? std::vector<fs::path>{} : secret_paths(home));

  // Changing: the workspace, the temporary folders and the working folder.
  auto add_writable = [&](const fs::path& p) {
    if (p.empty()) return;
    const std::string text = shown(p, home);
    if (std::find(c->_writable.begin(), c->_writable.end(), text) == c->_writable.end()) c->_writable.push_back(text);
  };
  if (!home.empty()) {
    const fs::path workspace = real_path(home / "korvex");
    if (!workspace.empty()) {
      rules.grant(workspace, write);
      add_writable(workspace);
    }
  }
  std::vector<fs::path> temporary;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) temporary.push_back(real_path(tmpdir));
  temporary.push_back(real_path("/tmp"));
  temporary.push_back(real_path("/var/tmp"));
  for (const fs::path& t : temporary) {
    if (t.empty() || (!home.empty() && is_within(t, home))) continue;
    if (!home.empty() && is_within(home, t)) {
      // The home folder lies inside: what is protected below stays protected.
      rules.grant_except(t, write, 0, {home});
    } else {
      rules.grant(t, write);
    }
    add_writable(t);
  }
  std::error_code ec;
  const fs::path folder = real_path(working_folder.empty() ? fs::current_path(ec) : path_from_text(working_folder));
  // The home folder itself, the root or a folder above the home folder are never granted whole.
  if (!folder.empty() && folder != "/" && !(home.empty() ? false : is_within(home, folder))) {
    rules.grant(folder, write);
    add_writable(folder);
  }
  // The null device and the terminals, followed: /dev/fd and the like are links.
  for (const char* device : {"/dev/null", "/dev/tty", "/dev/pts", "/dev/ptmx"})
    rules.grant(device, LANDLOCK_ACCESS_FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV, true);
  return c;
}

#else

int landlock_abi() { return 0; }
void apply_confinement_in_child(int) noexcept {}

std::shared_ptr<const Confinement> Confinement::for_command(const std::string& folder, bool enabled, bool network) {
  return _make(folder, enabled, network, false);
}

std::shared_ptr<const Confinement> Confinement::shown_for(const std::string& folder, bool enabled, bool network) {
  return _make(folder, enabled, network, false);
}

std::shared_ptr<const Confinement> Confinement::_make(const std::string&, bool enabled, bool, bool) {
  std::shared_ptr<Confinement> c(new Confinement());
  c->_state = enabled ? State::unavailable : State::off;
  return c;
}

#endif

Confinement::~Confinement() {
#ifdef __linux__
  if (_fd >= 0) ::close(_fd);
#endif
}

bool looks_refused(const std::string& output) {
  return output.find("Permission denied") != std::string::npos ||
         output.find("Operation not permitted") != std::string::npos;
}

std::string Confinement::line(const std::string& language) const {
  const bool ru = language == "ru";
  switch (_state) {
    case State::confined: {
      std::string text = ru ? "Может менять файлы в: " : "Can change files in: ";
      for (std::size_t i = 0; i < _writable.size(); ++i) text += (i ? ", " : "") + _writable[i];
      if (_network == Network::closed) text += ru ? "; без сети" : "; no network";
      if (_network == Network::cannot_close)
        text += ru ? "; сеть открыта: это ядро не умеет её закрыть" : "; the network stays open: this kernel cannot close it";
      return text;
    }
    case State::off:
      return ru ? "Без ограничений: настройка «Ограничивать команды» выключена"
                : "Not confined: the setting \"Confine commands\" is off";
    case State::unavailable:
      return ru ? "Без ограничений: ядро этой системы не поддерживает Landlock"
                : "Not confined: this system's kernel offers no Landlock";
  }
  return {};
}

}  // namespace korvex
