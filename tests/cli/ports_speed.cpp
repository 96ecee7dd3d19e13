// SPDX-License-Identifier: GPL-3.0-or-later
// How long `tarvisp-cli ports` takes with 16 USB serial adapters present (fake ones, umockdev):
// the whole program, started as a shell starts it, as the bash completion of --port runs it.
// Fails when the median of the runs reaches 0.2 s.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/support/fake_ports.h"

extern char** environ;

namespace tarvisp {
namespace {

constexpr int kPorts = 16;
constexpr int kRuns = 21;
constexpr double kTargetSeconds = 0.2;

// Runs tarvisp-cli ports; its standard output, and the seconds it took.
std::pair<std::string, double> ListPortsOnce() {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  char program[] = TARVISP_CLI_EXE;
  char command[] = "ports";
  char* argv[] = {program, command, nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {out, took.count()};
}

TEST(PortsSpeed, SixteenAdapters) {
  test::FakePorts fake;
  for (int i = 0; i < kPorts; ++i) {
    const std::string n = std::to_string(i);
    fake.AddAdapter(
        {.tty = "ttyUSB" + n,
         .serial = "FT" + std::to_string(1000 + i),
         .usbPath = "1-1." + std::to_string(i / 4 + 1) + "." + std::to_string(i % 4 + 1)});
  }
  std::vector<double> seconds;
  for (int run = 0; run < kRuns; ++run) {
    const auto [out, took] = ListPortsOnce();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), kPorts + 1) << out;  // and the heading
    seconds.push_back(took);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf(
      "tarvisp-cli ports, %d USB adapters: median %.1f ms, fastest %.1f ms, slowest %.1f ms "
      "of %d runs (target below %.0f ms)\n",
      kPorts, median * 1000, seconds.front() * 1000, seconds.back() * 1000, kRuns,
      kTargetSeconds * 1000);
  RecordProperty("median_ms", static_cast<int>(median * 1000));
  EXPECT_LT(median, kTargetSeconds);
}

}  // namespace
}  // namespace tarvisp
