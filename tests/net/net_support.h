// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for network ports: child processes, free loopback ports, a ser2net configured at
// test time, and the scripted RFC 2217 server. Everything listens on 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace tarvisp::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far beyond any run of these tests: only a hang reaches it.
inline constexpr auto kNoHang = std::chrono::seconds(120);

// The running test's name, fit for a file name (a parameterised test's '/' becomes '-').
inline std::string TestName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& ch : name) {
    if (ch == '/') ch = '-';
  }
  return name;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The full path of `name` on PATH or in the system directories ser2net lives in; empty if none.
inline std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A child process with stdout and stderr going to files; killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err)
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0 || status_ >= 0; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (128 + the signal for a killed process) once it has ended within `bound`;
  // -1 while it still runs.
  int Wait(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (pid_ > 0) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (done < 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return pid_ > 0 ? -1 : status_;
  }
  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }
  // Waits at most `bound` until stdout holds `text`.
  bool AwaitOut(const std::string& text, Clock::duration bound) const {
    return Await([&] { return Out().find(text) != std::string::npos; }, bound);
  }
  bool AwaitErr(const std::string& text, Clock::duration bound) const {
    return Await([&] { return Err().find(text) != std::string::npos; }, bound);
  }

 private:
  template <typename Ready>
  static bool Await(Ready ready, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (!ready()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// True once something listens on 127.0.0.1:`port`, asked of the kernel's socket table, so that
// the check opens no connection the server would have to serve.
inline bool Listening(int port, Clock::duration bound) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    std::istringstream table(ReadText("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local == wanted && state == "0A") return true;  // 0A: LISTEN
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ser2net serving `device` at 19200 baud 8N1 on two loopback ports: Telnet with RFC 2217, and
// raw TCP. Nagle and ser2net's character delay are off, as for any use that waits on replies:
// both hold back short replies by milliseconds each.
class Ser2net {
 public:
  Ser2net(const fs::path& dir, const std::string& device) {
    const std::string exe = FindProgram("ser2net");
    if (exe.empty()) return;
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      rfc2217Port_ = FreePort();
      socketPort_ = FreePort();
      const fs::path config = dir / "ser2net.yaml";
      std::ofstream(config) << Connection("rfc2217", "telnet(rfc2217),tcp(nodelay)", rfc2217Port_,
                                          device)
                            << Connection("socket", "tcp(nodelay)", socketPort_, device);
      process_ =
          std::make_unique<Child>(std::vector<std::string>{exe, "-n", "-u", "-c", config.string(),
                                                           "-P", (dir / "ser2net.pid").string()},
                                  dir / "ser2net.out", dir / "ser2net.err");
      ready_ = Listening(rfc2217Port_, std::chrono::seconds(10)) &&
               Listening(socketPort_, std::chrono::seconds(10));
    }
  }
  static bool Installed() { return !FindProgram("ser2net").empty(); }

  bool Ready() const { return ready_; }
  std::string Url(const std::string& form) const {
    return form + "://127.0.0.1:" + std::to_string(form == "rfc2217" ? rfc2217Port_ : socketPort_);
  }
  // Ends the server at once, as a power cut or a crash would: the kernel closes its sockets.
  void Kill() {
    if (process_) process_->Signal(SIGKILL);
    if (process_) process_->Wait(std::chrono::seconds(10));
  }
  std::string Log() const { return process_ ? process_->Err() : ""; }

 private:
  static std::string Connection(const std::string& name, const std::string& accepter, int port,
                                const std::string& device) {
    return "connection: &" + name + "\n  accepter: " + accepter + ",127.0.0.1," +
           std::to_string(port) + "\n  connector: serialdev," + device +
           ",19200n81,local\n  options:\n    chardelay: false\n";
  }

  std::unique_ptr<Child> process_;
  int rfc2217Port_ = 0;
  int socketPort_ = 0;
  bool ready_ = false;
};

}  // namespace tarvisp::testing
