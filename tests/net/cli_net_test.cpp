// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli through ser2net to tarvisp-sim, as a lab runs it: the simulated chip on a
// pseudo-terminal, ser2net (configured at test time) serving it on 127.0.0.1 both as RFC 2217 and
// as raw TCP, and tarvisp-cli given the URL. Real clock; every wait is bounded, and the bounds
// are wide, so a loaded machine slows the tests down without failing them.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "device/com32.h"
#include "firmware/hex.h"
#include "tests/net/net_support.h"
#include "tests/support/sim_process.h"

namespace tarvisp {
namespace {

using std::chrono::seconds;
using testing::Child;
using testing::kNoHang;
using testing::Ser2net;
using testing::TempDir;
using testing::TestName;
namespace fs = std::filesystem;

class ThroughSer2net : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!Ser2net::Installed()) {
      GTEST_SKIP() << "ser2net is not installed (scripts/setup-debian installs it)";
    }
    sim_ = std::make_unique<testing::SimProcess>(
        std::vector<std::string>{"--dump", (dir_ / "dump.hex").string()});
    pty_ = sim_->Path();
    ASSERT_FALSE(pty_.empty());
    server_ = std::make_unique<Ser2net>(dir_.path(), pty_);
    ASSERT_TRUE(server_->Ready()) << server_->Log();
    url_ = server_->Url(GetParam());
  }

  // tarvisp-cli with `args` on the server's URL; fails the test if it does not end in time.
  std::unique_ptr<Child> Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TARVISP_CLI_EXE, "--port", url_, "--reset-ms", "100"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, dir_ / "cli.out", dir_ / "cli.err");
  }

  // The flash tarvisp-sim holds, once stopped.
  FlashImage Flash() {
    EXPECT_EQ(sim_->Stop(), 0);
    FlashImage chip;
    const std::string dumped = testing::ReadText(dir_ / "dump.hex");
    EXPECT_TRUE(LoadHex(AsBytes(dumped), chip).ok()) << dumped;
    return chip;
  }

  TempDir dir_{TestName()};
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<Ser2net> server_;
  std::string pty_;
  std::string url_;
};

TEST_P(ThroughSer2net, ProgramsAndVerifies) {
  const std::string sample = std::string(TARVISP_TEST_DATA) + "/sample.hex";
  auto cli = Cli({"--progress", "plain", "program", sample, "vector"});
  ASSERT_EQ(cli->Wait(kNoHang), 0) << cli->Out() << cli->Err() << server_->Log();
  EXPECT_NE(cli->Out().find("Verify Flash OK"), std::string::npos) << cli->Out();
  EXPECT_NE(cli->Out().find("boot vector FC, status byte FF"), std::string::npos) << cli->Out();

  FlashImage file;
  ASSERT_TRUE(LoadHex(AsBytes(testing::ReadText(sample)), file).ok());
  EXPECT_EQ(Flash(), file);
}

// The commands after the first go on over its connect, which a server that never acknowledges a
// modem-line change makes slow: one connect for the three.
TEST_P(ThroughSer2net, TheCommandsOfARunShareOneConnect) {
  auto cli = Cli({"--progress", "plain", "vector", "vector", "vector"});
  ASSERT_EQ(cli->Wait(kNoHang), 0) << cli->Out() << cli->Err() << server_->Log();
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(cli->Out(), "boot vector FC, status byte FF\n"), 3u) << cli->Out();
  EXPECT_EQ(count(cli->Err(), "connecting to"), 1u) << cli->Err();
}

// ser2net dies while tarvisp-cli programs: the line is lost, and tarvisp-cli says so and ends
// with exit 3 well within the read bound, instead of waiting on a reply that cannot come.
TEST_P(ThroughSer2net, AServerKilledMidOperationFailsTheCommandWithoutHanging) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> firmware(8192);
  for (auto& b : firmware) b = static_cast<std::uint8_t>(random());
  const fs::path hex = dir_ / "fw.hex";
  std::ofstream(hex, std::ios::binary) << WriteHex(firmware, 0, 16);

  auto cli = Cli({"--progress", "plain", "program", hex.string(), "--no-verify"});
  // A progress line: programming has begun, and goes on for about 12 s more.
  ASSERT_TRUE(cli->AwaitErr("program 10%", seconds(60))) << cli->Err();
  const auto killed = testing::Clock::now();
  server_->Kill();
  const int code = cli->Wait(kNoHang);
  const auto took = testing::Clock::now() - killed;
  ASSERT_NE(code, -1) << "still running " << kNoHang.count() << " s after the server died";
  EXPECT_EQ(code, 3) << cli->Out() << cli->Err();
  EXPECT_NE(cli->Err().find("program:"), std::string::npos) << cli->Err();
  EXPECT_LT(took, std::chrono::microseconds(kBegunReadBound)) << cli->Err();
}

// The trace is Com32's: what crosses the remote port, not the network's framing. The same run
// over the pseudo-terminal itself sends and receives the very same bytes.
TEST_P(ThroughSer2net, TraceShowsThePayloadAsOverALocalPort) {
  const std::string sample = std::string(TARVISP_TEST_DATA) + "/sample.hex";
  const std::vector<std::string> run = {"--reset-ms", "100", "--trace", "program", sample};
  auto streams = [](const std::string& err) {
    std::string sent, received;
    const std::regex line(R"(trace [0-9.]+ (->|<-) (.*))");
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) (m[1] == "->" ? sent : received) += m[2].str();
    }
    return std::make_pair(sent, received);
  };

  auto remote = Cli({"--trace", "program", sample});
  ASSERT_EQ(remote->Wait(kNoHang), 0) << remote->Err();
  const auto [remoteSent, remoteReceived] = streams(remote->Err());
  ASSERT_FALSE(remoteSent.empty()) << remote->Err();

  server_->Kill();  // frees the pseudo-terminal
  std::vector<std::string> argv = {TARVISP_CLI_EXE, "--port", pty_};
  argv.insert(argv.end(), run.begin(), run.end());
  Child local(argv, dir_ / "local.out", dir_ / "local.err");
  ASSERT_EQ(local.Wait(kNoHang), 0) << local.Err();
  const auto [localSent, localReceived] = streams(local.Err());
  EXPECT_EQ(remoteSent, localSent);
  EXPECT_EQ(remoteReceived, localReceived);
}

// A port another client holds: ser2net says so and closes the connection. tarvisp-cli tells
// exactly that, in the server's words, exit 2, and no hardware checklist; once the port is free
// again the next run connects. ser2net's close is a reset (our Telnet negotiation lies unread
// there), and on a slow machine the reset can reach gensio before the words it followed, which
// are then gone below us: every try must say the server closed, and the words must come through
// in one of three. The scripted server of NetLineLost pins the words on every try.
TEST_P(ThroughSer2net, ABusyPortIsTheServerClosingTheConnectionInItsOwnWords) {
  Com32 holder;
  const HANDLE held = holder.OpenDevice(url_, 19200);
  ASSERT_GT(held, 0) << holder.LastOpenFailure() << server_->Log();
  bool worded = false;
  for (int attempt = 0; attempt < 3 && !worded; ++attempt) {
    auto busy = Cli({"vector"});
    ASSERT_EQ(busy->Wait(kNoHang), 2) << busy->Err();
    // Whether the open or the connect's sync saw the close first, the reason is the same.
    EXPECT_NE(busy->Err().find(url_ + ": the server closed the connection"), std::string::npos)
        << busy->Err();
    worded = busy->Err().find(url_ +
                              ": the server closed the connection: \"Port already in "
                              "use\"\n") != std::string::npos;
    EXPECT_EQ(busy->Err().find("Check that"), std::string::npos) << busy->Err();
    EXPECT_EQ(busy->Err().find("settings"), std::string::npos) << busy->Err();
  }
  EXPECT_TRUE(worded) << "the server's words were lost on every try";

  holder.Close(held);
  auto free = Cli({"--retries", "3", "vector"});
  EXPECT_EQ(free->Wait(kNoHang), 0) << free->Err() << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Forms, ThroughSer2net, ::testing::Values("rfc2217", "socket"),
                         [](const auto& param) { return std::string(param.param); });

// Nobody listening, or a name that does not resolve: tarvisp-cli cannot open the port (exit 2)
// and says so, at once.
TEST(CliNetPorts, AnUnreachableServerIsAConnectFailure) {
  TempDir dir("unreachable");
  const std::string port = std::to_string(testing::FreePort());
  const std::string unreachable = "the server cannot be reached";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rfc2217://127.0.0.1:" + port, unreachable},
      {"socket://127.0.0.1:" + port, unreachable},
      {"rfc2217://" + std::string(70, 'x') + ".invalid:2217", unreachable},
  };
  for (const auto& [url, reason] : cases) {
    Child cli({TARVISP_CLI_EXE, "--port", url, "vector"}, dir / "out", dir / "err");
    EXPECT_EQ(cli.Wait(seconds(30)), 2) << url << ": " << cli.Out() << cli.Err();
    EXPECT_NE(cli.Err().find("cannot open " + url + ": " + reason), std::string::npos) << cli.Err();
  }
  // A name without its port is the user's mistake, not the server's (tests/cli/options_test.cpp).
  Child malformed({TARVISP_CLI_EXE, "--port", "rfc2217://127.0.0.1", "vector"}, dir / "out",
                  dir / "err");
  EXPECT_EQ(malformed.Wait(seconds(30)), 1) << malformed.Err();
  EXPECT_NE(malformed.Err().find("the port number is missing"), std::string::npos)
      << malformed.Err();
}

// Each board of a gang has its own connection, to its own server.
TEST(CliNetPorts, GangProgramsEveryBoardOverItsOwnConnection) {
  if (!Ser2net::Installed()) GTEST_SKIP() << "ser2net is not installed";
  TempDir dir("gang");
  std::vector<std::unique_ptr<testing::SimProcess>> sims;
  std::vector<std::unique_ptr<Ser2net>> servers;
  std::vector<std::string> argv = {TARVISP_CLI_EXE, "--reset-ms", "100"};
  for (int i = 0; i < 2; ++i) {
    const fs::path own = dir / std::to_string(i);
    fs::create_directories(own);
    sims.push_back(std::make_unique<testing::SimProcess>(
        std::vector<std::string>{"--dump", (own / "dump.hex").string()}));
    const std::string pty = sims.back()->Path();
    ASSERT_FALSE(pty.empty());
    servers.push_back(std::make_unique<Ser2net>(own, pty));
    ASSERT_TRUE(servers.back()->Ready()) << servers.back()->Log();
    argv.insert(argv.end(), {"--port", servers.back()->Url(i == 0 ? "rfc2217" : "socket")});
  }
  const std::string sample = std::string(TARVISP_TEST_DATA) + "/sample.hex";
  argv.insert(argv.end(), {"program", sample});
  Child cli(argv, dir / "out", dir / "err");
  ASSERT_EQ(cli.Wait(kNoHang), 0) << cli.Out() << cli.Err();

  FlashImage file;
  ASSERT_TRUE(LoadHex(AsBytes(testing::ReadText(sample)), file).ok());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sims[static_cast<std::size_t>(i)]->Stop(), 0);
    FlashImage chip;
    const std::string dumped = testing::ReadText(dir / std::to_string(i) / "dump.hex");
    ASSERT_TRUE(LoadHex(AsBytes(dumped), chip).ok()) << dumped;
    EXPECT_EQ(chip, file) << "board " << i + 1;
  }
}

}  // namespace
}  // namespace tarvisp
