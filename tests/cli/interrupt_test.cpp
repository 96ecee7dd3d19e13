// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli as a user runs it, ended by a signal while its read writes the new file beside OUT:
// the file goes with it. The program is stopped under ptrace at the system call named, so that the
// signal lands there every time, then let go with the signal pending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

struct Stopped {
  bool reached = false;   // the call was made and the signal sent there
  bool noPtrace = false;  // the system refused to trace the program
  int status = 0;         // of the program's end
};

// The child's exit status when it may not be traced.
constexpr int kNoPtrace = 125;

// Runs `args`, sends `signal` when the program enters system call `call` (for write: on a
// descriptor above stderr), and waits for its end.
Stopped RunUntil(const std::vector<std::string>& args, long call, int signal, const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, fd] : {std::pair{"stdout", 1}, std::pair{"stderr", 2}}) {
      const int file = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || ::dup2(file, fd) < 0) ::_exit(126);
      ::close(file);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoPtrace);
    ::execv(TARVISP_CLI_EXE, argv.data());
    ::_exit(127);
  }
  Stopped result;
  int status = 0;
  ::waitpid(pid, &status, 0);  // stopped at the exec
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoPtrace) {
    result.noPtrace = true;
    return result;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the program's own signal, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == call &&
        (call != SYS_write || info.entry.args[0] > 2)) {
      ::kill(pid, signal);
      ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
      result.reached = true;
      break;
    }
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) ::waitpid(pid, &status, 0);
  result.status = status;
  return result;
}

TEST(CliInterrupted, ARead) {
  const struct {
    long call;
    int signal;
    const char* when;
  } cases[] = {
      {SYS_write, SIGTERM, "writing the new file"},
      {SYS_fsync, SIGINT, "syncing the new file"},
      {SYS_fsync, SIGHUP, "syncing the new file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " while " + c.when);
    const testing::TempDir temp("interrupt");
    const fs::path out = temp.path() / "out" / "dump.hex";
    fs::create_directory(out.parent_path());
    const Stopped s =
        RunUntil({"tarvisp-cli", "--port", "sim", "--progress", "none", "read", out.string()},
                 c.call, c.signal, temp.path());
    if (s.noPtrace) GTEST_SKIP() << "this machine does not let a test trace its child";
    ASSERT_TRUE(s.reached) << "the program ended before it wrote";
    ASSERT_TRUE(WIFSIGNALED(s.status)) << "status " << s.status;
    EXPECT_EQ(WTERMSIG(s.status), c.signal);
    EXPECT_EQ(Names(out.parent_path()), std::vector<std::string>{}) << "left behind";
  }
}

// A file-size limit (ulimit -f) ends the run with SIGXFSZ in the middle of the new file.
TEST(CliInterrupted, AReadOverTheFileSizeLimit) {
  const testing::TempDir temp("file-size");
  const fs::path out = temp.path() / "out" / "dump.hex";
  fs::create_directory(out.parent_path());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    const rlimit limit{.rlim_cur = 50 * 1024, .rlim_max = 50 * 1024};  // of the 180 KB image
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    ::execl(TARVISP_CLI_EXE, "tarvisp-cli", "--port", "sim", "--progress", "none", "read",
            out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(Names(out.parent_path()), std::vector<std::string>{}) << "left behind";
}

}  // namespace
}  // namespace tarvisp
