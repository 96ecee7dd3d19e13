// SPDX-License-Identifier: GPL-3.0-or-later
// NetLine on the loopback: names that cannot work, servers that cannot be reached, and an RFC 2217
// server over a scripted port (pyserial's RFC 2217 port manager, tests/net/rfc2217_port.py) that
// prints every setting and modem-line change reaching the remote port. Real clock, bounded waits.
#include "device/net_line.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "device/com32.h"
#include "tests/net/net_support.h"

namespace tarvisp {
namespace {

using testing::Child;
using testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NetLineNames, BothFormsAndOnlyThemAreNetworkPorts) {
  struct Case {
    const char* name;
    const char* identity;  // the server's port, however spelt, and a malformed name as it is
  } cases[] = {
      {"rfc2217://127.0.0.1:2217", "127.0.0.1:2217"},
      {"socket://LocalHost:04000", "localhost:4000"},
      {"rfc2217://", "rfc2217://"},
      {"socket://[::1]:4000", "[::1]:4000"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsNetworkPort(c.name)) << c.name;
    EXPECT_EQ(DeviceIdentity(c.name), c.identity);
  }
  for (const char* name : {"/dev/ttyS0", "sim", "rfc2217:/127.0.0.1:2217", "RFC2217://h:1",
                           "telnet://h:1", "tcp://h:1"}) {
    EXPECT_FALSE(IsNetworkPort(name)) << name;
  }
}

// One server port is one board, in either form, with its port number and its host however
// written: by name or by address, in any case, and every loopback address as this machine (here
// localhost may resolve to 127.0.0.1 alone). A host that does not resolve is compared as written.
TEST(NetLineNames, OneServerPortHoweverSpeltIsOneDevice) {
  const std::string unresolvable = std::string(70, 'x') + ".invalid";  // fails in the resolver
  std::string shouted = unresolvable;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"socket://127.0.0.1:20544", "socket://localhost:20544", true},
      {"socket://127.0.0.1:20544", "socket://127.0.0.1:020544", true},
      {"rfc2217://127.0.0.1:20544", "socket://127.0.0.1:20544", true},
      {"socket://LOCALHOST:20544", "rfc2217://localhost:20544", true},
      {"socket://[::1]:20544", "socket://localhost:20544", true},
      {"socket://[0:0::1]:7", "socket://127.0.0.2:7", true},
      {"socket://127.1:7", "socket://127.0.0.1:7", true},
      {"socket://[::ffff:192.0.2.1]:7", "socket://192.0.2.1:7", true},
      {"socket://" + unresolvable + ":7", "rfc2217://" + shouted + ":7", true},
      {"socket://127.0.0.1:20544", "socket://127.0.0.1:20545", false},
      {"socket://192.0.2.1:7", "socket://192.0.2.2:7", false},
      {"socket://192.0.2.1:7", "socket://localhost:7", false},
      {"socket://[2001:db8::1]:7", "socket://[2001:db8::2]:7", false},
      {"socket://" + unresolvable + ":7", "socket://y" + unresolvable + ":7", false},
      {"socket://" + unresolvable + ":7", "socket://127.0.0.1:7", false},
      {"socket://127.0.0.1:7", "/dev/ttyS0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameDevice(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(SameDevice(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

// Nothing of these reaches the network: each fails on the name alone, at once.
TEST(NetLineNames, MalformedNamesFailToOpenAndSayWhatIsExpected) {
  for (const char* name :
       {"rfc2217://", "rfc2217://127.0.0.1", "rfc2217://127.0.0.1:", "rfc2217://:2217",
        "rfc2217://127.0.0.1:0", "rfc2217://127.0.0.1:65536", "rfc2217://127.0.0.1:99999999",
        "rfc2217://127.0.0.1:22x", "socket://a,b:2217", "socket://host(x):2217",
        "socket://ho st:2217", "socket://[::1:2217", "socket://[::g]:2217", "socket://[]:2217",
        "socket://::1:2217"}) {
    OpenError why = OpenError::kNone;
    std::string detail;
    const auto start = testing::Clock::now();
    EXPECT_EQ(OpenLine(name, RealClock::Instance(), &why, &detail), nullptr) << name;
    EXPECT_EQ(why, OpenError::kNoSuchDevice) << name;
    EXPECT_NE(detail.find("rfc2217://HOST:PORT"), std::string::npos) << name << ": " << detail;
    EXPECT_LT(testing::Clock::now() - start, std::chrono::seconds(1)) << name;
  }
}

// A refused connect and a name the resolver rejects are open failures, with the reason.
TEST(NetLineOpen, NobodyListeningOrANameThatDoesNotResolveFails) {
  const std::string refused = std::to_string(testing::FreePort());
  // A label longer than DNS allows fails in the resolver itself: nothing goes to a name server.
  const std::string unresolvable = std::string(70, 'x') + ".invalid";
  struct Case {
    std::string name;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"rfc2217://127.0.0.1:" + refused, "refused"},
      {"socket://127.0.0.1:" + refused, "refused"},
      {"socket://[::1]:" + refused, "refused"},
      {"rfc2217://" + unresolvable + ":2217", "does not resolve"},
  };
  for (const Case& c : cases) {
    OpenError why = OpenError::kNone;
    std::string detail;
    EXPECT_EQ(OpenLine(c.name, RealClock::Instance(), &why, &detail), nullptr) << c.name;
    EXPECT_EQ(why, OpenError::kUnreachable) << c.name;
    EXPECT_NE(detail.find(c.detail), std::string::npos) << c.name << ": " << detail;
    Com32 com;
    EXPECT_EQ(com.OpenDevice(c.name, 19200), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(com.LastOpenError(), OpenError::kUnreachable) << c.name;
  }
}

// The first connections of a process load gensio's classes: a gang opens its boards' network
// ports at the same moment, each on its own thread.
TEST(NetLineOpen, ConnectionsOpenedAtOnceFromSeveralThreadsEachFailCleanly) {
  const std::string refused = std::to_string(testing::FreePort());
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::vector<OpenError> why(kThreads, OpenError::kNone);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      const std::string name =
          (i % 2 == 0 ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + refused;
      EXPECT_EQ(OpenLine(name, RealClock::Instance(), &why[static_cast<std::size_t>(i)]), nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  for (OpenError reason : why) EXPECT_EQ(reason, OpenError::kUnreachable);
}

// gensio has no value of its own for some errors of the system ("OS error, see logs"): its log
// says which. A connect to the broadcast address fails so, at once, without reaching anything.
TEST(NetLineOpen, AnErrorGensioOnlyLogsIsToldInItsLogsWords) {
  OpenError why = OpenError::kNone;
  std::string detail;
  EXPECT_EQ(OpenLine("socket://255.255.255.255:7", RealClock::Instance(), &why, &detail), nullptr);
  EXPECT_EQ(why, OpenError::kUnreachable);
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(detail.find("see logs"), std::string::npos) << detail;
}

// A server on the loopback that takes one connection, sends `text` and ends it the way `end`
// says, as a serial server does to a client it will not serve.
class EndingServer {
 public:
  enum class End { kClose, kReset, kHalfClose, kNever };
  // `heard`: first waits for the client to send, and leaves what it sent unread, as ser2net does
  // with a Telnet client's negotiation; closing then resets the connection.
  EndingServer(const std::string& text, End end, bool heard = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, text, end, heard] {
      client_ = ::accept(listener_, nullptr, nullptr);
      if (client_ < 0) return;
      if (heard) {
        pollfd first{.fd = client_, .events = POLLIN, .revents = 0};
        (void)::poll(&first, 1, 10'000);
      }
      if (!text.empty()) (void)::send(client_, text.data(), text.size(), MSG_NOSIGNAL);
      if (end == End::kNever) return;  // holds the connection, in silence, until it goes
      if (end == End::kHalfClose) {
        ::shutdown(client_, SHUT_WR);  // still reading; closed when the server goes
        return;
      }
      if (end == End::kReset) {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(client_);
      client_ = -1;
    });
  }
  ~EndingServer() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
      thread_.join();
    }
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }
  EndingServer(const EndingServer&) = delete;
  EndingServer& operator=(const EndingServer&) = delete;

  std::string Url(const std::string& form = "socket") const {
    return form + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A server that closes, resets or half-closes the connection closed it, whatever the port was
// doing, and what it said before is the reason: not a chip that does not answer, nor settings it
// refused. Through Com32, as the session opens it: the end comes before the open is done, or
// after, and both say the same. Over RFC 2217 the server answers, as ser2net refusing a busy port
// does, once the client's Telnet negotiation has come: its own, its words and the end at once,
// while the client's Telnet layer is still opening.
TEST(NetLineLost, AServerThatEndsTheConnectionClosedItAndItsWordsAreKept) {
  using End = EndingServer::End;
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    End end;
    std::string words;
  } cases[] = {
      {"says why and closes", "Port already in use\r\n", End::kClose,
       "the server closed the connection: \"Port already in use\""},
      {"closes in silence", "", End::kClose, "the server closed the connection"},
      {"resets", "", End::kReset, "the server closed the connection"},
      {"half-closes", "busy\r\n", End::kHalfClose, "the server closed the connection: \"busy\""},
      {"says something no terminal should see", "\x1b]0;owned\x07 no\r\nway\r\n", End::kClose,
       "the server closed the connection: \"\\x1B]0;owned\\x07 no way\""},
  };
  // ser2net's: WILL and DO suppress-go-ahead, WILL and DONT echo, DO and WILL binary, DO COM-PORT.
  const std::string negotiation =
      "\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x01\xFF\xFE\x01\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD,"s;
  for (const Case& c : cases) {
    for (const std::string form : {"socket", "rfc2217"}) {
      SCOPED_TRACE(std::string(c.name) + " over " + form);
      const bool telnet = form == "rfc2217";
      EndingServer server(telnet ? negotiation + c.text : c.text, c.end, telnet);
      Com32 com;
      const HANDLE h = com.OpenDevice(server.Url(form), 19200);
      std::string words = com.LastOpenFailure();
      if (h > 0) {
        const auto deadline = testing::Clock::now() + std::chrono::seconds(20);
        while (com.WhyLost(h).empty() && testing::Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        words = com.WhyLost(h);
        Line* line = Com32::LineOf(h);
        ASSERT_NE(line, nullptr);
        EXPECT_FALSE(line->Alive());
        com.Close(h);
      } else {
        EXPECT_EQ(com.LastOpenError(), OpenError::kClosedByServer);
      }
      EXPECT_EQ(words, c.words);
    }
  }
}

// A server that takes the connection and never speaks RFC 2217 (a raw TCP port named rfc2217://, a
// busy server that holds its clients in silence) was reached, but has not answered within the
// settings' bound; it did not refuse them.
TEST(NetLineOpen, AServerThatNeverSpeaksRfc2217HasNotAnswered) {
  EndingServer server("", EndingServer::End::kNever);
  Com32 com;
  const auto began = testing::Clock::now();
  const HANDLE h = com.OpenDevice(server.Url("rfc2217"), 19200);
  EXPECT_LE(h, 0);
  if (h > 0) com.Close(h);
  EXPECT_EQ(com.LastOpenError(), OpenError::kNoRfc2217Answer);
  EXPECT_EQ(com.LastOpenFailure(),
            "the server does not answer over RFC 2217: another client may hold the port, or the "
            "port is raw TCP (socket://)");
  EXPECT_LT(testing::Clock::now() - began, std::chrono::seconds(30));
}

// The scripted RFC 2217 server, started for each test.
class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ =
        std::make_unique<Child>(std::vector<std::string>{TARVISP_PYTHON, TARVISP_RFC2217_PORT},
                                dir_ / "server.out", dir_ / "server.err");
    ASSERT_TRUE(server_->Started());
    ASSERT_TRUE(server_->AwaitOut("\n", std::chrono::seconds(20))) << server_->Err();
    url_ = "rfc2217://127.0.0.1:" + Lines(server_->Out()).front();
  }
  // What the remote port saw, one line each, once the client has gone.
  std::vector<std::string> Seen() {
    EXPECT_TRUE(server_->AwaitOut("closed\n", std::chrono::seconds(20))) << server_->Out();
    std::vector<std::string> seen = Lines(server_->Out());
    seen.erase(seen.begin());  // the port number
    return seen;
  }

  TempDir dir_{"scripted"};
  std::unique_ptr<Child> server_;
  std::string url_;
};

// Through the port table, as the window opens its COM items.
TEST_F(ScriptedServer, OpenSettingsModemLinesAndBytesReachTheRemotePortInOrder) {
  const std::string saved = Com32::Ports().devices[3];
  Com32::Ports().devices[3] = url_;
  Com32 com;
  const HANDLE h = com.Open(4, 9600);
  Com32::Ports().devices[3] = saved;
  ASSERT_GT(h, 0);
  Line* line = Com32::LineOf(h);
  ASSERT_NE(line, nullptr);
  // Acknowledged by the server, so each call reports success.
  EXPECT_TRUE(line->SetDtr(false));
  EXPECT_TRUE(line->SetRts(true));
  EXPECT_TRUE(line->SetDtr(true));
  EXPECT_TRUE(line->SetRts(false));
  // 0xFF is Telnet's escape: it must cross as a byte, both ways.
  const unsigned char bytes[] = {'U', 0xFF, 0x00, '\r', 0xFF};
  ASSERT_EQ(com.Write(h, sizeof bytes, bytes), 1);
  unsigned char echo[16] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(com.ReadReply(h, &got, sizeof bytes, echo, sizeof echo, 2'000'000), 1);
  EXPECT_EQ(std::string(echo, echo + got), std::string(bytes, bytes + sizeof bytes));
  EXPECT_TRUE(line->Alive());
  com.Close(h);

  const std::vector<std::string> expected = {
      "connected",
      // the frame, at open
      "bytesize 8", "parity N", "stopbits 1", "xonxoff False", "rtscts False",
      // Com32's open: RTS low, DTR high, the rate, the purge
      "rts False", "dtr True", "baudrate 9600", "purge input", "purge output",
      // the test's changes
      "dtr False", "rts True", "dtr True", "rts False", "data 55ff000dff", "closed"};
  EXPECT_EQ(Seen(), expected);
}

// The server vanishes: the line knows at once, not after a read's bound, and refuses the rest.
TEST_F(ScriptedServer, ALostConnectionIsSeenAtOnce) {
  std::string detail;
  auto line = NetLine::Open(url_, RealClock::Instance(), nullptr, &detail);
  ASSERT_NE(line, nullptr) << detail;
  ASSERT_TRUE(line->Configure(19200));
  ASSERT_TRUE(server_->AwaitOut("baudrate 19200", std::chrono::seconds(20)));
  server_->Signal(SIGKILL);
  const auto start = testing::Clock::now();
  EXPECT_EQ(line->WaitFor(1, 30'000'000), 0u);
  EXPECT_LT(testing::Clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(line->Alive());
  const std::uint8_t u[] = {'U'};
  EXPECT_FALSE(line->Write(u));
  EXPECT_FALSE(line->SetDtr(true));
}

// tarvisp-cli's connect resets the target through the remote port's lines: the server sees the
// same modem-line steps the trace shows, after the open's own. The scripted port echoes, so the
// sync succeeds and the crystal record finds no boot loader: a connect failure, exit 2.
TEST_F(ScriptedServer, TheConnectsResetSequenceReachesTheRemotePort) {
  Child cli({TARVISP_CLI_EXE, "--port", url_, "--reset-ms", "50", "--retries", "0", "--trace",
             "vector"},
            dir_ / "cli.out", dir_ / "cli.err");
  ASSERT_EQ(cli.Wait(std::chrono::seconds(60)), 2) << cli.Out() << cli.Err();

  std::vector<std::string> traced = {"rts False", "dtr True"};
  const std::regex step(R"(trace [0-9.]+ (DTR|RTS) (high|low))");
  for (const std::string& l : Lines(cli.Err())) {
    std::smatch m;
    if (!std::regex_search(l, m, step)) continue;
    traced.push_back((m[1] == "DTR" ? "dtr " : "rts ") +
                     std::string(m[2] == "high" ? "True" : "False"));
  }
  ASSERT_GT(traced.size(), 4u) << cli.Err();
  EXPECT_NE(cli.Err().find("-> U"), std::string::npos) << cli.Err();

  std::vector<std::string> modem;
  for (const std::string& l : Seen()) {
    if (l.starts_with("dtr ") || l.starts_with("rts ")) modem.push_back(l);
  }
  EXPECT_EQ(modem, traced);
}

}  // namespace
}  // namespace tarvisp
