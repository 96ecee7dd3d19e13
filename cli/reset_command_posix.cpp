// SPDX-License-Identifier: GPL-3.0-or-later
// The outside reset on POSIX: posix_spawn of /bin/sh -c in a process group of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/reset_command.h"
#include "device/ending_signals.h"
#include "device/saved_settings.h"

extern char** environ;

namespace tarvisp::cli {
namespace {

using Steady = std::chrono::steady_clock;

// How often the wait looks at the child once its output has ended.
constexpr int kSliceMs = 5;

// The process groups of the reset commands running now, for the signal handler.
SavedSettings<pid_t, int> g_groups;
struct sigaction g_before[NSIG];

void EndGroupsAndGoOn(int sig) {
  g_groups.RestoreAll([](pid_t group, int) { ::kill(-group, SIGKILL); });
  PassOnEndingSignal(sig, g_before[sig]);
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string Status(const std::string& name, int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return "";
    std::string text = name + " exited with status " + std::to_string(code);
    if (code == 127) text += " (the shell found no such command)";
    if (code == 126) text += " (the shell could not run it)";
    return text;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return name + " was ended by signal " + std::to_string(sig) +
           (abbrev != nullptr ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return name + " ended in an unknown way";
}

// What the pipe holds now, up to a bound, without waiting; false once its writers are all gone.
// The bound keeps a writer faster than us (yes, or a daemon of its own session) from holding the
// caller past its deadline.
bool Drain(int fd, ResetLines& lines) {
  char buffer[65536];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      lines.Add(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// The environment as it is, with TARVISP_RESET and TARVISP_PORT as the reset gives them.
std::vector<std::string> Environment(const ResetCommand& reset) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TARVISP_RESET=") || entry.starts_with("TARVISP_PORT=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("TARVISP_RESET=" + reset.into);
  env.push_back("TARVISP_PORT=" + reset.port);
  return env;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void EndResetCommandsOnSignals() {
  HandleEndingSignals(EndGroupsAndGoOn, g_before);
}

std::string RunResetCommand(const ResetCommand& reset, const ResetOutputFn& output) {
  const std::string name = ResetCommandName(reset.command);
  int pipe[2];
  // Close-on-exec: another board's reset, started meanwhile on its own thread, must not hold it.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    return name + " could not be started: " + std::strerror(errno);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], STDERR_FILENO);
  // The port, the sockets of a network port, the log: none of them is the command's.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Its own process group, so that what it starts can be ended with it; signals as a shell gets
  // them (this program ignores SIGPIPE on network ports, and may block others on its threads).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD,
                        SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = Environment(reset);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dashC = "-c", command = reset.command;
  char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};

  pid_t pid = -1;
  SavedSettings<pid_t, int>::Slot* entered = nullptr;
  int spawned = 0;
  {
    const EndingSignalsHeld held;
    spawned = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, envp.data());
    if (spawned == 0) entered = g_groups.Remember(pid, 0);
  }
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return name + " could not be started: " + std::strerror(spawned);
  }
  ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);

  ResetLines lines(output);
  const auto deadline =
      Steady::now() + std::chrono::microseconds(std::llround(reset.seconds * 1e6));
  bool reading = true;
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    // Not reaped yet: its process id, and so its group's, stays its own until the group is ended.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) break;
    const int slice = static_cast<int>(std::min<long long>(left.count(), reading ? 50 : kSliceMs));
    pollfd p{.fd = pipe[0], .events = POLLIN, .revents = 0};
    if (reading) {
      if (::poll(&p, 1, slice) > 0) reading = Drain(pipe[0], lines);
    } else {
      ::poll(nullptr, 0, slice);
    }
  }
  // Whatever it started and left behind goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_groups.Forget(entered);
  if (reading) Drain(pipe[0], lines);
  ::close(pipe[0]);
  lines.Finish();
  if (!exited) {
    return name + " did not end within " + Seconds(reset.seconds) +
           " s (--reset-timeout): it was killed, with what it had started";
  }
  return Status(name, status);
}

}  // namespace tarvisp::cli
