// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the tarvisp-sim executable run as a child process, for the end-to-end tests
// over a pseudo-terminal. The including test defines TARVISP_SIM_EXE.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarvisp::testing {

// One tarvisp-sim process (TARVISP_SIM_EXE) with its output on pipes; stopped with SIGTERM when
// it goes out of scope.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(TARVISP_SIM_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TARVISP_SIM_EXE, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProcess() { Stop(); }

  // The first line on stdout: the device path. Empty when the simulator ends first, or says
  // nothing for a minute: far longer than a busy machine takes to start a process.
  std::string Path() { return NextLine(); }
  // The next line on stdout (after the path, the RFC 2217 port's URL when one was asked for);
  // empty as for Path.
  std::string NextLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 60'000) <= 0) return "";
      char ch;
      if (::read(out_, &ch, 1) != 1) return "";
      line += ch;
    }
    line.pop_back();
    return line;
  }

  // Sends SIGTERM (if still running) and waits; returns the exit status.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    stdout_ += Drain(out_);
    stderr_ = Drain(err_);
    return status_;
  }
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  static std::string Drain(int& fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    if (fd >= 0) ::close(fd);
    fd = -1;
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace tarvisp::testing
