// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli as a shell starts it: settings from the process's own environment and the default
// settings file under XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

// Runs the built program through the shell and checks its exit code and what it wrote to both
// streams. Each run sends its output to files in the test's directory, and they are read back into
// one record. The runs share that directory and one settings file, which is rewritten between
// them, so each check belongs to the run just before it.
struct Ran {
  int code = -1;
  std::string out, err;
};

// `environment` stands before the program: "TARVISP_PORT=sim".
Ran Cli(const std::string& environment, const std::string& args, const fs::path& dir) {
  // env drops the caller's XDG_CONFIG_HOME first and applies the assignments after it, so a test
  // can still set its own through `environment`.
  const std::string command = "env -u XDG_CONFIG_HOME HOME=" + (dir / "home").string() + " " +
                              environment + " " + TARVISP_CLI_EXE + " " + args + " > " +
                              (dir / "out").string() + " 2> " + (dir / "err").string() +
                              " < /dev/null";
  const int raw = std::system(command.c_str());
  Ran run;
  // A shell that ended by a signal has no exit status. It becomes -1, which matches neither of the
  // codes 0 and 1 expected below.
  run.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  for (auto [name, text] : {std::pair{"out", &run.out}, std::pair{"err", &run.err}}) {
    std::ifstream in(dir / name, std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return run;
}

TEST(CliSettings, PortFromTheEnvironmentAndTheDefaultFile) {
  testing::TempDir dir("settings-exe");
  Ran run = Cli("TARVISP_PORT=sim", "vector", dir.path());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("boot vector FC"), std::string::npos) << run.out;

  const fs::path xdg = dir / "xdg";
  fs::create_directories(xdg / "tarvisp");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // program starts.
  std::ofstream(xdg / "tarvisp" / "tarvisp-cli.conf") << "port = sim\nxtal = 12\nprogress = none\n";
  run = Cli("XDG_CONFIG_HOME=" + xdg.string() + " TARVISP_XTAL=14", "vector", dir.path());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "progress none, from the file";

  // --show-config touches no port: the file's names a device that is not there.
  std::ofstream(xdg / "tarvisp" / "tarvisp-cli.conf") << "port = /nonexistent/ttyUSB9\n";
  run = Cli("XDG_CONFIG_HOME=" + xdg.string() + " TARVISP_XTAL=14", "--show-config --baud 9600",
            dir.path());
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string conf = (xdg / "tarvisp" / "tarvisp-cli.conf").string();
  std::string shown;  // the columns' blanks as one
  for (const char c : run.out) {
    if (c != ' ' || shown.empty() || shown.back() != ' ') shown += c;
  }
  // The newline in front ties each text to the start of a line, and the one behind it lets nothing
  // follow the source. The four lines cover the four sources: file, variable, command line and
  // default.
  for (const std::string& line :
       {"\nport = [\"/nonexistent/ttyUSB9\"] # " + conf + ":1\n",
        std::string("\nxtal = 14 # TARVISP_XTAL\n"), std::string("\nbaud = 9600 # command line\n"),
        std::string("\nretries = 1 # default\n")}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }

  std::ofstream(xdg / "tarvisp" / "tarvisp-cli.conf") << "port = sim\n\nxtal = 300\n";
  run = Cli("XDG_CONFIG_HOME=" + xdg.string(), "vector", dir.path());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("tarvisp-cli: " + conf + ":3: xtal: '300' is not a crystal frequency"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace tarvisp
