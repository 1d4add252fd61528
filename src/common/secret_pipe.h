#pragma once
// Handing a secret (the API key) to a child without its environment, which every process of
// the same user may read in /proc/PID/environ for as long as the child lives: the parent
// writes it into a pipe, the child inherits the reading end under a number named in an
// environment variable, reads it once at start and closes it.
#include <optional>
#include <string>

namespace korvex {

// The secret is at most this long; a longer one is refused by both ends.
inline constexpr std::size_t MAX_SECRET_BYTES = 4096;

// A pipe's reading end that holds `secret` and then the end of input, closed on exec (the
// child to inherit it must clear that flag after fork), or nothing when no pipe can be made.
// POSIX only.
std::optional<int> secret_pipe(const std::string& secret);

// Makes an inherited descriptor survive exec; for the child between fork and exec (only
// async-signal-safe calls).
void keep_across_exec(int fd) noexcept;

// Reads the secret from the descriptor that `variable` names, closes it and removes the
// variable; nothing when the variable is unset or the descriptor holds no usable secret.
// Waits at most two seconds for a writer that has not finished.
std::optional<std::string> take_secret_from_descriptor(const char* variable);

// Closes this process's memory and /proc files to the other processes of its user (the
// commands the tools run included): no ptrace, no /proc/PID/mem or environ, no core dump.
// Linux only; elsewhere it does nothing.
void deny_inspection() noexcept;

}  // namespace korvex
