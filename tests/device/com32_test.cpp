// SPDX-License-Identifier: GPL-3.0-or-later
// Com32 over a scripted line on the virtual clock: opening, the handle table, and the exact
// timing of reads. The read rules every line keeps run here as tests/support/line_conformance.h,
// to the microsecond; the table below holds the timings only a virtual clock can place.
#include "device/com32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/script_line.h"
#include "tests/support/line_conformance.h"

namespace tarvisp {
namespace {

using testing::Script;
using testing::ScriptLine;
using testing::ScriptRegistration;
using Act = Script::Act;

constexpr Micros kMs = 1000;

// The far end of a scripted line: what it sends arrives at the very microsecond asked.
class ScriptFarEnd {
 public:
  static constexpr bool kVirtual = true;
  static constexpr bool kAnyBytes = true;
  static constexpr bool kSendsLate = true;

  Clock& clock() { return clock_; }
  HANDLE Open(Com32& com) { return com.OpenDevice("script", 19200); }
  void Sends(Com32&, HANDLE, const std::string& bytes) { script_.Arrive(clock_.Now(), bytes); }
  // A read begun now waits for more once its pause is over.
  void SendsLate(Micros after, const std::string& bytes) {
    script_.Arrive(clock_.Now() + kReadPauseMs * kMs + after, bytes);
  }
  void VanishesLate(Micros after) { script_.diesAt = clock_.Now() + kReadPauseMs * kMs + after; }
  void Join() {}
  std::string Received(std::size_t) const {
    std::string all;
    for (const std::string& w : script_.Writes()) all += w;
    return all;
  }

 private:
  VirtualClock clock_{5'000'000};
  Script script_;
  ScriptRegistration registration_{script_};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, LineConformance, ScriptFarEnd);

class Com32Test : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE h : opened) com.Close(h);
  }
  HANDLE Open(const std::string& device, unsigned baud = 19200) {
    HANDLE h = com.OpenDevice(device, baud);
    if (h > 0) opened.push_back(h);
    return h;
  }

  VirtualClock clock{5'000'000};
  Script script;
  ScriptRegistration registration{script};
  Com32 com{clock};
  std::vector<HANDLE> opened;
};

TEST_F(Com32Test, RefusesPortNumbersAndRatesOutsideTheLists) {
  Com32::Ports().devices = {"script:1", "script:2", "script:3", "script:4"};
  for (int port : {0, 5, -1, 100}) EXPECT_EQ(com.Open(port, 19200), INVALID_HANDLE_VALUE) << port;
  for (unsigned baud : {0u, 14400u, 19201u, 230400u})
    EXPECT_EQ(com.Open(1, baud), INVALID_HANDLE_VALUE) << baud;
  EXPECT_TRUE(script.opened.empty());  // nothing was opened

  for (unsigned baud : kBaudRates) {
    HANDLE h = com.Open(2, baud);
    EXPECT_GE(h, 3) << baud;
    EXPECT_EQ(com.Close(h), 1);
  }
  EXPECT_EQ(script.opened.back(), "script:2");  // port 2 through the table
  Com32::Ports() = PortTable{};
}

TEST_F(Com32Test, OpenConfiguresAndSetsTheModemLines) {
  script.Arrive(0, "stale");
  HANDLE h = Open("script");
  ASSERT_GE(h, 3);
  EXPECT_EQ(Com32::LineOf(h) != nullptr, true);
  auto configure = script.Only(Act::kConfigure);
  ASSERT_EQ(configure.size(), 1u);
  EXPECT_EQ(configure[0].baud, 19200u);
  EXPECT_TRUE(script.dtr);
  EXPECT_FALSE(script.rts);
  EXPECT_EQ(script.Unread(), 0u);  // the receive queue starts empty
}

TEST_F(Com32Test, LineThatRefusesItsSettingsIsClosedAndGivesZero) {
  script.configureOk = false;
  OpenError why = OpenError::kNone;
  EXPECT_EQ(com.OpenDevice("script", 19200, {}, &why), 0);
  EXPECT_EQ(why, OpenError::kSettingsRefused);
  EXPECT_EQ(com.LastOpenError(), OpenError::kSettingsRefused);
  EXPECT_EQ(script.openLines, 0);
  script.configureOk = true;
  EXPECT_GE(Open("script"), 3);  // the name was not left claimed
  EXPECT_EQ(com.LastOpenError(), OpenError::kNone);
  EXPECT_EQ(com.LastOpenFailure(), "");
}

TEST_F(Com32Test, RefusedOpensSayWhy) {
  Com32::Ports().devices[0] = "script:1";
  struct Case {
    int port;
    unsigned baud;
    OpenError why;
  } cases[] = {{5, 19200, OpenError::kBadArgument},
               {1, 14400, OpenError::kBadArgument},
               {1, 19200, OpenError::kNone},
               {1, 19200, OpenError::kInUse}};
  for (const Case& c : cases) {
    const HANDLE h = com.Open(c.port, c.baud);
    if (h > 0) opened.push_back(h);
    EXPECT_EQ(h > 0, c.why == OpenError::kNone);
    EXPECT_EQ(com.LastOpenError(), c.why);
    EXPECT_EQ(com.LastOpenFailure(), c.why == OpenError::kNone ? "" : Describe(c.why));
  }
  EXPECT_EQ(com.LastOpenFailure(), "in use by another program");
  Com32 other(clock);  // each object keeps its own last reason
  EXPECT_EQ(other.LastOpenError(), OpenError::kNone);
  Com32::Ports() = PortTable{};
}

// A build without network ports (the Windows cross build) refuses their names in its own words,
// not as a refusal of the system's.
TEST_F(Com32Test, ANetworkPortInABuildWithoutThemSaysSo) {
  if (NetworkPortsBuiltIn()) GTEST_SKIP() << "this build has network ports";
  EXPECT_LE(Open("rfc2217://localhost:2000"), 0);
  EXPECT_EQ(com.LastOpenError(), OpenError::kNoNetworkPorts);
  EXPECT_EQ(com.LastOpenFailure(), "this build has no network ports (rfc2217://, socket://)");
}

TEST_F(Com32Test, ACableMovesTheWiresItUsesAndTheDeviceStaysOpenOnce) {
  const CableWiring swapped{.swap = true};
  HANDLE wired = com.OpenDevice("script:w", 19200, swapped);
  ASSERT_GE(wired, 3);
  opened.push_back(wired);
  // Opened as the usual cable is left: DTR high, RTS low, which this cable has on the other pins.
  EXPECT_FALSE(script.dtr);
  EXPECT_TRUE(script.rts);
  com.ClearDtr(wired);
  EXPECT_FALSE(script.rts);
  com.SetRts(wired);
  EXPECT_TRUE(script.dtr);

  OpenError why = OpenError::kNone;
  EXPECT_EQ(com.OpenDevice("script:w", 19200, {}, &why), INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, OpenError::kInUse);
  EXPECT_EQ(com.OpenDevice("script:w", 19200, swapped, &why), INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, OpenError::kInUse);
  EXPECT_EQ(script.openLines, 1);
}

TEST_F(Com32Test, AnAdoptedLineIsOpenUnderItsName) {
  const HANDLE h = com.Adopt(std::make_unique<ScriptLine>(script, clock), "script:x", 9600);
  ASSERT_GE(h, 3);
  opened.push_back(h);
  ASSERT_EQ(script.Only(Act::kConfigure).size(), 1u);
  EXPECT_EQ(script.Only(Act::kConfigure)[0].baud, 9600u);
  EXPECT_TRUE(script.dtr);
  EXPECT_FALSE(script.rts);
  EXPECT_EQ(script.openLines, 1);

  OpenError why = OpenError::kNone;
  EXPECT_EQ(com.OpenDevice("script:x", 19200, {}, &why), INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, OpenError::kInUse);
  // A line that cannot be taken is closed, not leaked.
  EXPECT_EQ(com.Adopt(std::make_unique<ScriptLine>(script, clock), "script:x", 19200, &why),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, OpenError::kInUse);
  EXPECT_EQ(com.Adopt(std::make_unique<ScriptLine>(script, clock), "script:y", 14400, &why),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, OpenError::kBadArgument);
  EXPECT_EQ(script.openLines, 1);
  EXPECT_EQ(com.Close(h), 1);
  opened.clear();
  EXPECT_EQ(script.openLines, 0);
}

TEST_F(Com32Test, SecondOpenOfAnOpenDeviceFails) {
  HANDLE a = Open("script:a");
  ASSERT_GE(a, 3);
  EXPECT_EQ(com.OpenDevice("script:a", 19200), INVALID_HANDLE_VALUE);
  Com32 other(clock);  // the table is the process's, not the object's
  EXPECT_EQ(other.OpenDevice("script:a", 9600), INVALID_HANDLE_VALUE);
  HANDLE b = Open("script:b");
  EXPECT_GE(b, 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(com.Close(a), 1);
  opened.erase(opened.begin());
  EXPECT_GE(Open("script:a"), 3);
}

// What arrives when, the count asked, the buffer's size; what the read returns, stores, and when,
// where only a virtual clock can place the bytes.
TEST_F(Com32Test, ReadOutcomes) {
  struct Row {
    const char* name;
    std::vector<std::pair<Micros, std::string>> arrivals;  // relative to the read's start
    std::uint32_t requested;
    std::uint32_t capacity;
    int result;
    std::string stored;
    Micros returnsAt;
    std::size_t leftOnLine;
  } rows[] = {
      {"nothing within the pause", {{41 * kMs, "late"}}, 1, 32, 1, "", 40 * kMs, 4},
      {"rest never arrives",
       {{0, "0123456789"}},
       18,
       32,
       0,
       "0123456789",
       40 * kMs + kBegunReadBound,
       0},
      {"asked more than the buffer",
       {{0, "0123"}, {100 * kMs, "4567"}},
       8,
       6,
       1,
       "012345",
       100 * kMs,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script = Script{};
    HANDLE h = Open("script");
    ASSERT_GE(h, 3);
    const Micros start = clock.Now();
    for (const auto& [at, bytes] : row.arrivals) script.Arrive(start + at, bytes);
    std::vector<unsigned char> buf(row.capacity);  // exact size: a sanitizer sees any overrun
    std::uint32_t got = 99;
    EXPECT_EQ(com.Read(h, &got, row.requested, buf.data(), row.capacity), row.result);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), row.stored);
    EXPECT_EQ(clock.Now() - start, row.returnsAt);
    EXPECT_EQ(script.Unread(), row.leftOnLine);
    com.Close(h);
    opened.clear();
  }
}

TEST_F(Com32Test, ReadMoreWaitsForTheNextBytesWithoutPause) {
  HANDLE h = Open("script");
  const Micros start = clock.Now();
  script.Arrive(start + 7 * kMs, "abc");
  unsigned char buf[2];
  std::uint32_t got = 0;
  EXPECT_EQ(com.ReadMore(h, &got, buf, sizeof buf, 100 * kMs), 1);
  EXPECT_EQ(std::string(buf, buf + got), "ab");
  EXPECT_EQ(clock.Now() - start, 7 * kMs);
  EXPECT_EQ(script.Unread(), 1u);  // stays for the next read
  EXPECT_EQ(com.ReadMore(h, &got, buf, sizeof buf, 100 * kMs), 1);
  EXPECT_EQ(com.ReadMore(h, &got, buf, sizeof buf, 100 * kMs), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(clock.Now() - start, 107 * kMs);
}

TEST_F(Com32Test, WriteToAVanishedLineFails) {
  HANDLE h = Open("script");
  script.diesAt = clock.Now();
  const unsigned char text[] = ":0100000307F5";
  EXPECT_EQ(com.Write(h, 13, text), 0);
}

TEST_F(Com32Test, TraceSeesBytesBothWaysAndModemLines) {
  HANDLE h = Open("script");
  std::vector<std::string> log;
  com.SetTrace([&](const TraceEvent& e) {
    std::string what = e.kind == TraceKind::kSent       ? "> "
                       : e.kind == TraceKind::kReceived ? "< "
                       : e.kind == TraceKind::kDtr      ? "DTR "
                                                        : "RTS ";
    if (e.kind == TraceKind::kDtr || e.kind == TraceKind::kRts) what += e.high ? "1" : "0";
    what.append(e.bytes.begin(), e.bytes.end());
    log.push_back(what + " @" + std::to_string(e.at));
    EXPECT_EQ(e.handle, h);
  });
  const Micros t0 = clock.Now();
  script.onWrite = [&](const std::string& w, Micros at) { script.Arrive(at, w + "."); };
  com.SetDtr(h);
  com.Write(h, 2, reinterpret_cast<const unsigned char*>("U!"));
  unsigned char buf[8];
  std::uint32_t got;
  com.Read(h, &got, 3, buf, sizeof buf);
  com.ClearRts(h);
  EXPECT_EQ(log,
            (std::vector<std::string>{"DTR 1 @" + std::to_string(t0), "> U! @" + std::to_string(t0),
                                      "< U!. @" + std::to_string(t0 + 40 * kMs),
                                      "RTS 0 @" + std::to_string(t0 + 40 * kMs)}));
}

TEST_F(Com32Test, LineFactoriesServeTheirPrefix) {
  EXPECT_TRUE(static_cast<bool>(FindLineFactory("script")));
  EXPECT_TRUE(static_cast<bool>(FindLineFactory("script:board2")));
  EXPECT_FALSE(static_cast<bool>(FindLineFactory("scripted")));
  EXPECT_FALSE(static_cast<bool>(FindLineFactory("/dev/ttyS0")));
  UnregisterLineFactory("script");
  EXPECT_EQ(com.OpenDevice("script", 19200), INVALID_HANDLE_VALUE);  // now a path, absent
  ScriptRegistration again(script);
  EXPECT_GE(Open("script"), 3);
}

// One rule tells the kinds apart, in every build: a registered prefix first, then the network
// forms; anything else is a path.
TEST_F(Com32Test, ANameMeansOneKindOfLine) {
  const struct {
    const char* name;
    LineKind kind;
  } rows[] = {
      {"script", LineKind::kRegistered},     {"script:board2", LineKind::kRegistered},
      {"rfc2217://h:1", LineKind::kNetwork}, {"socket://[::1]:4000", LineKind::kNetwork},
      {"rfc2217://", LineKind::kNetwork},    {"rfc2217:/h:1", LineKind::kSystem},
      {"scripted", LineKind::kSystem},       {"/dev/ttyS0", LineKind::kSystem},
  };
  for (const auto& row : rows) EXPECT_EQ(KindOfLine(row.name), row.kind) << row.name;
  EXPECT_TRUE(ParseNetworkPort("rfc2217://h:1")->rfc2217);
  EXPECT_FALSE(ParseNetworkPort("socket://h:1")->rfc2217);
}

}  // namespace
}  // namespace tarvisp
