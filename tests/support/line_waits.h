// SPDX-License-Identifier: GPL-3.0-or-later
// How a line that the system serves waits on a real clock, as one suite that each kind's tests
// instantiate with a far end of tests/support/posix_far_end.h:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Pty, LineWaits, PtyFarEnd);  // in any namespace
// The far end's clock lets the near end block on the line (FarEnd::kLinesBlock, the real
// clock's way) or makes it pause in slices (the window's). Times are bounds from below only.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include "device/com32.h"
#include "device/ending_signals.h"

namespace tarvisp::testing {

template <typename FarEnd>
class LineWaitsTest : public ::testing::Test {
 protected:
  static constexpr Micros kMs = 1000;
  using Step = typename FarEnd::Step;

  void SetUp() override {
    handle = far.Open(com);
    ASSERT_GE(handle, 3);
    line = Com32::LineOf(handle);
  }
  void TearDown() override {
    far.Join();
    if (handle > 0) com.Close(handle);
  }

  struct Waited {
    std::size_t got;
    Micros took;
    int blocks;
    int pauses;
  };
  // line->WaitFor(count, bound) while the far end takes `steps` from its first wait on; what
  // came is taken off the line after.
  Waited WaitFor(std::size_t count, Micros bound, std::vector<Step> steps) {
    const int blocks = far.clock().Blocks();
    const int pauses = far.clock().Pauses();
    far.WhenItWaits(std::move(steps));
    const Micros start = far.clock().Now();
    const std::size_t got = line->WaitFor(count, bound);
    const Waited w{got, far.clock().Now() - start, far.clock().Blocks() - blocks,
                   far.clock().Pauses() - pauses};
    far.Join();
    std::vector<std::uint8_t> sink(64);
    while (line->Take(sink) > 0) {
    }
    return w;
  }
  Step Send(Micros after, const std::string& bytes) {
    return {after, [this, bytes] { far.SendNow(bytes); }};
  }

  FarEnd far;
  Com32 com{far.clock()};
  HANDLE handle = INVALID_HANDLE_VALUE;
  Line* line = nullptr;
};

}  // namespace tarvisp::testing

template <typename FarEnd>
using LineWaits = tarvisp::testing::LineWaitsTest<FarEnd>;

TYPED_TEST_SUITE_P(LineWaits);

// Blocking, a wait sleeps until the line speaks, then the line time of what is still due: a
// wake for the first byte and, when the rest comes later, one for the rest; never a wake a
// slice or a character.
TYPED_TEST_P(LineWaits, AWaitSleepsUntilTheLineSpeaks) {
  if constexpr (!TypeParam::kLinesBlock) GTEST_SKIP() << "this clock makes lines pause";
  const tarvisp::Micros ms = this->kMs;
  struct Case {
    const char* what;
    std::string first, rest;  // sent 20 ms into the near end's first wait, and 2 ms later
    std::size_t count;
    tarvisp::Micros bound;
    std::size_t got;
    int mostWakes;  // a busy machine may hand the rest over after the first wake's sleep
  };
  const Case cases[] = {
      {"nothing comes", "", "", 1, 200 * ms, 0, 1},
      {"all at once", "0123456789", "", 10, 10'000 * ms, 10, 1},
      {"the first, then the rest", "0", "123456789", 10, 10'000 * ms, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<typename TypeParam::Step> steps;
    if (!c.first.empty()) steps.push_back(this->Send(20 * ms, c.first));
    if (!c.rest.empty()) steps.push_back(this->Send(2 * ms, c.rest));
    const auto w = this->WaitFor(c.count, c.bound, steps);
    EXPECT_EQ(w.got, c.got);
    EXPECT_GE(w.blocks, 1);
    EXPECT_LE(w.blocks + w.pauses, c.mostWakes) << w.blocks << " blocks, " << w.pauses << " pauses";
    if (c.got == 0) {
      EXPECT_GE(w.took, c.bound);
    }
  }
}

// A reply's wait for the quiet starts again at every byte: four bytes 30 ms apart are all taken
// though the quiet is shorter than the four together, and only the quiet after the last ends it.
TYPED_TEST_P(LineWaits, AQuietStartsAgainAtEveryByte) {
  const tarvisp::Micros ms = this->kMs;
  this->far.WhenItWaits({this->Send(30 * ms, "a"), this->Send(30 * ms, "b"),
                         this->Send(30 * ms, "c"), this->Send(30 * ms, "d")});
  std::vector<unsigned char> buf(32);
  std::uint32_t got = 0;
  const tarvisp::Micros start = this->far.clock().Now();
  EXPECT_EQ(this->com.ReadReply(this->handle, &got, 10, buf.data(), 32, 150 * ms), 0);
  const tarvisp::Micros took = this->far.clock().Now() - start;
  this->far.Join();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), "abcd");
  EXPECT_GE(took, 4 * 30 * ms + 150 * ms);
}

// A signal that is handled (gensio's wake signal, a program's own handler) neither ends a wait
// early nor loses what comes after it.
TYPED_TEST_P(LineWaits, AHandledSignalNeitherEndsAWaitNorLosesWhatFollows) {
  tarvisp::HandleWakeSignal();
  const tarvisp::Micros ms = this->kMs;
  const pthread_t waiter = ::pthread_self();
  const typename TypeParam::Step signal{10 * ms,
                                        [waiter] { ::pthread_kill(waiter, tarvisp::kWakeSignal); }};
  auto w = this->WaitFor(1, 200 * ms, {signal, signal, signal});
  EXPECT_EQ(w.got, 0u);
  EXPECT_GE(w.took, 200 * ms);
  w = this->WaitFor(5, 10'000 * ms, {signal, signal, signal, this->Send(10 * ms, "01234")});
  EXPECT_EQ(w.got, 5u);
  EXPECT_GE(w.took, 40 * ms);
}

REGISTER_TYPED_TEST_SUITE_P(LineWaits, AWaitSleepsUntilTheLineSpeaks, AQuietStartsAgainAtEveryByte,
                            AHandledSignalNeitherEndsAWaitNorLosesWhatFollows);
