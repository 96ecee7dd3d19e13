// SPDX-License-Identifier: GPL-3.0-or-later
// The read rules Com32 keeps on every kind of line, as one suite that each kind's tests
// instantiate with the far end of their line:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Pty, LineConformance, PtyFarEnd);  // in any namespace
// A far end plays the other side of one line and owns the clock the near end waits on:
//   static constexpr bool kVirtual;    // the clock is virtual: every time is exact
//   static constexpr bool kAnyBytes;   // it sends any bytes and shows what reached it; else it
//                                      // only echoes 'U' (a simulated chip's boot loader)
//   static constexpr bool kSendsLate;  // it can send, or vanish, while a read waits
//   Clock& clock();
//   HANDLE Open(Com32&);                    // the near end at 19200 baud; may GTEST_SKIP
//   void Sends(Com32&, HANDLE, const std::string&);  // (an echo: the near end writes them)
//   void SendsLate(Micros after, const std::string&);  // `after` into a read's wait for more
//   void VanishesLate(Micros after);
//   void Join();                            // the late act is over
//   std::string Received(std::size_t count);  // what reached it, waiting for `count` bytes
// Real clocks make times bounds only from below, or far from what a busy machine adds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/com32.h"

namespace tarvisp::testing {

template <typename FarEnd>
class LineConformanceTest : public ::testing::Test {
 protected:
  static constexpr Micros kMs = 1000;
  static constexpr Micros kPause = kReadPauseMs * kMs;

  void SetUp() override {
    handle = far.Open(com);
    if (IsSkipped()) return;
    ASSERT_GE(handle, 3);
  }
  void TearDown() override {
    far.Join();
    if (handle > 0) com.Close(handle);
  }

  struct Outcome {
    int result;
    std::string stored;
    Micros took;
  };
  Outcome Read(std::uint32_t requested, std::uint32_t capacity) {
    std::vector<unsigned char> buf(capacity);  // exact size: a sanitizer sees any overrun
    std::uint32_t got = 99;
    const Micros start = far.clock().Now();
    const int result = com.Read(handle, &got, requested, buf.data(), capacity);
    const Micros took = far.clock().Now() - start;
    far.Join();
    return {result, std::string(buf.begin(), buf.begin() + got), took};
  }
  // Exactly `at` on a virtual clock; on a real one no sooner, and well before `before`.
  static void ExpectTook(Micros took, Micros at, Micros before = kBegunReadBound / 2) {
    if constexpr (FarEnd::kVirtual) {
      EXPECT_EQ(took, at);
    } else {
      EXPECT_GE(took, at);
      EXPECT_LT(took, before);
    }
  }
  // `text` as this far end can send it: an echo sends as many 'U's.
  static std::string Bytes(const std::string& text) {
    return FarEnd::kAnyBytes ? text : std::string(text.size(), 'U');
  }
  // The far end sends, and the near end has it all waiting before the test reads.
  void Sends(const std::string& text) {
    far.Sends(com, handle, Bytes(text));
    NearEndHas(text.size());
  }
  // The kernel hands a pty's or a socket's bytes over a moment after they are written, and on a
  // busy machine that moment can outlast a read's pause.
  void NearEndHas(std::size_t count) {
    ASSERT_EQ(Com32::LineOf(handle)->WaitFor(count, 10'000 * kMs), count);
  }

  FarEnd far;
  Com32 com{far.clock()};
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// A far end that only echoes the 'U's the near end writes: a simulated chip's boot loader.
class EchoFarEnd {
 public:
  static constexpr bool kAnyBytes = false;
  static constexpr bool kSendsLate = false;

  void Sends(Com32& com, HANDLE handle, const std::string& us) {
    ASSERT_EQ(com.Write(handle, static_cast<int>(us.size()),
                        reinterpret_cast<const unsigned char*>(us.data())),
              1);
  }
  void SendsLate(Micros, const std::string&) {}
  void VanishesLate(Micros) {}
  void Join() {}
  std::string Received(std::size_t) { return ""; }
};

}  // namespace tarvisp::testing

// At the global scope, where gtest's instantiation looks for the suite from any namespace.
template <typename FarEnd>
using LineConformance = tarvisp::testing::LineConformanceTest<FarEnd>;

TYPED_TEST_SUITE_P(LineConformance);

TYPED_TEST_P(LineConformance, AWriteReachesTheFarEndWhole) {
  const std::string record = this->Bytes(":0100000307F5");
  EXPECT_EQ(this->com.Write(this->handle, static_cast<int>(record.size()),
                            reinterpret_cast<const unsigned char*>(record.data())),
            1);
  if constexpr (TypeParam::kAnyBytes) {
    EXPECT_EQ(this->far.Received(record.size()), record);
  } else {
    this->NearEndHas(record.size());
    EXPECT_EQ(this->Read(1, 32).stored, record) << "its echo";
  }
}

// The three outcomes of a read: nothing waiting, more than asked, fewer than asked.
TYPED_TEST_P(LineConformance, NothingWaitingGivesNothingAfterThePause) {
  const auto r = this->Read(18, 32);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.stored, "");
  this->ExpectTook(r.took, this->kPause);
}

TYPED_TEST_P(LineConformance, MoreWaitingThanAskedGivesAllOfIt) {
  this->Sends("hello");
  const auto r = this->Read(1, 32);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.stored, this->Bytes("hello"));
  this->ExpectTook(r.took, this->kPause);
  EXPECT_EQ(this->Read(1, 32).stored, "") << "nothing stayed behind";
}

// Fewer than asked: waits for exactly the count, and returns when it is there, not at the bound;
// what came beyond it stays queued.
TYPED_TEST_P(LineConformance, FewerThanAskedWaitsForTheCountAndNoMore) {
  if constexpr (!TypeParam::kSendsLate) GTEST_SKIP() << "this far end cannot send late";
  this->Sends("0123456789");
  this->far.SendsLate(100 * this->kMs, this->Bytes("abcdefghXY"));
  auto r = this->Read(18, 32);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.stored, this->Bytes("0123456789abcdefgh"));
  this->ExpectTook(r.took, this->kPause + 100 * this->kMs);
  this->NearEndHas(2);
  r = this->Read(1, 32);
  EXPECT_EQ(r.stored, this->Bytes("XY"));
}

// Fewer than asked and no more coming: the read bound ends it with what came, as incomplete.
TYPED_TEST_P(LineConformance, TheObjectsBoundEndsAReadThatNeverCompletes) {
  this->com.SetReadBound(300 * this->kMs);
  this->Sends("0123456789");
  const auto r = this->Read(18, 32);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.stored, this->Bytes("0123456789"));
  this->ExpectTook(r.took, this->kPause + 300 * this->kMs, 3000 * this->kMs);
}

// Never more than the capacity; the surplus leaves the line with the read.
TYPED_TEST_P(LineConformance, NeverMoreThanTheCapacity) {
  this->Sends("0123456789");
  auto r = this->Read(4, 6);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.stored, this->Bytes("012345"));
  this->ExpectTook(r.took, this->kPause);
  r = this->Read(1, 32);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.stored, "");
}

// A far end that vanishes while a read waits ends the read at once, and every later write.
TYPED_TEST_P(LineConformance, AFarEndVanishingMidReadFailsIt) {
  if constexpr (!TypeParam::kSendsLate) GTEST_SKIP() << "this far end cannot vanish on cue";
  this->Sends("0123456789");
  this->far.VanishesLate(10 * this->kMs);
  const auto r = this->Read(18, 32);
  EXPECT_EQ(r.result, 0);
  // What had come is given where the line still holds it (a pty's kernel throws it away).
  if constexpr (TypeParam::kVirtual) {
    EXPECT_EQ(r.stored, "0123456789");
  }
  this->ExpectTook(r.took, this->kPause + 10 * this->kMs);
  const unsigned char byte = 'U';
  EXPECT_EQ(this->com.Write(this->handle, 1, &byte), 0);
}

// Handles that name no open line: reads pause as always, then fail; nothing reaches a line.
TYPED_TEST_P(LineConformance, InvalidAndClosedHandlesPauseAndFail) {
  const tarvisp::HANDLE closed = this->handle;
  ASSERT_EQ(this->com.Close(closed), 1);
  this->handle = tarvisp::INVALID_HANDLE_VALUE;
  const unsigned char byte = 'U';
  for (const tarvisp::HANDLE bad : {tarvisp::HANDLE{0}, tarvisp::INVALID_HANDLE_VALUE, closed}) {
    SCOPED_TRACE(bad);
    std::vector<unsigned char> buf(8);
    std::uint32_t got = 99;
    const tarvisp::Micros start = this->far.clock().Now();
    EXPECT_EQ(this->com.Read(bad, &got, 1, buf.data(), 8), 0);
    this->ExpectTook(this->far.clock().Now() - start, this->kPause);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(this->com.Write(bad, 1, &byte), 0);
    EXPECT_EQ(this->com.Close(bad), 0);
    EXPECT_EQ(this->com.SetDtr(bad), 1);
    EXPECT_EQ(this->com.ClearDtr(bad), 1);
    EXPECT_EQ(this->com.SetRts(bad), 1);
    EXPECT_EQ(this->com.ClearRts(bad), 1);
    EXPECT_EQ(tarvisp::Com32::LineOf(bad), nullptr);
  }
  if constexpr (TypeParam::kAnyBytes) {
    EXPECT_EQ(this->far.Received(0), "");
  }
}

REGISTER_TYPED_TEST_SUITE_P(LineConformance, AWriteReachesTheFarEndWhole,
                            NothingWaitingGivesNothingAfterThePause,
                            MoreWaitingThanAskedGivesAllOfIt,
                            FewerThanAskedWaitsForTheCountAndNoMore,
                            TheObjectsBoundEndsAReadThatNeverCompletes, NeverMoreThanTheCapacity,
                            AFarEndVanishingMidReadFailsIt, InvalidAndClosedHandlesPauseAndFail);
