// SPDX-License-Identifier: GPL-3.0-or-later
// How the driver (device/tarvisp_isp.h) waits for the chip's replies, and how often it sends
// again what the line spoiled.
#pragma once

#include <cstdint>

namespace tarvisp {

enum class WaitMode {
  // The described way's: the fixed pauses below, then a read of the command table's count after
  // the read pause of Com32 (40 ms). Every record is sent once.
  kFixedPauses,
  // The fast way's: no pauses. Each reply is read exactly until it is whole (the echo and the
  // answer up to its line end; a dump until its last line), within the bounds of WaitPolicy. The
  // chip receives the same characters as in kFixedPauses.
  kReplyDriven,
};

// The waits of the protocol other than the read pause of Com32. The defaults are the described
// fixed pauses; a caller that waits on replies instead chooses kReplyDriven.
struct WaitPolicy {
  std::uint32_t modemStepMs = 800;   // between modem-line changes of BootMode and RunMode
  std::uint32_t dataPauseMs = 2;     // after a data record is written, before its reply is read
  std::uint32_t dumpPauseMs = 2000;  // after a display request, so that the whole dump is in
  WaitMode mode = WaitMode::kFixedPauses;
  // An erase is silent between its echo and its answer until the flash is erased: the family's
  // data sheets give about 6 s for the whole chip, and twice that is allowed, in both modes.
  std::uint32_t eraseMs = 12000;

  // kReplyDriven. A network port adds its latency allowance to each bound.
  // A chip that does not echo the sync 'U' is not there (no board, no boot loader): thousands of
  // character times, and more than a busy machine delays a local port's first byte.
  std::uint32_t silentMs = 2000;
  // Once the chip has answered, a reply may pause this long (before its echo, between characters,
  // or while the chip programs or blank-checks before it answers). A loaded machine, or a serial
  // server behind Wi-Fi or a VPN, stalls a line for a second or more; 5 s is far beyond that, and a
  // chip that dies in the middle of a reply is still reported within 10 s.
  std::uint32_t pauseMs = 5000;
  // A try whose failure costs only time (the connect's short reset, which falls back to the long
  // one): silence before the sync's echo gets a quarter of a network port's allowance.
  bool brief = false;
  // A record whose reply the line spoiled (an X, a damaged echo, an answer none of the family's
  // loaders gives) is sent again this many times, once the line has been quiet for quietMs. A
  // refusal is the chip's answer and silence is no noise: neither is sent again.
  std::uint32_t resends = 0;
  std::uint32_t quietMs = 30;
  // A live loader echoes a record's ':' within a character time: no echo this long, while a resend
  // is still allowed, means the line lost the ':' (the loader then ignores the whole record), and
  // the record goes once more, waiting the pause bound this time. A dead chip is still reported
  // within echoMs + pauseMs.
  std::uint32_t echoMs = 1000;
  // An answer whose line end so far is a CR alone: an LF this close behind belongs to it. A line
  // end, not a silence bound: no network allowance is added.
  std::uint32_t lfMs = 3;
  // A loader that has begun a short answer (the echo damaged, or a line end after the echo of a
  // record that programs in milliseconds) finishes it at once: a gap this long means the line
  // lost the rest, and the record goes again.
  std::uint32_t answerGapMs = 250;

  // The window's way: the fixed pauses above.
  static WaitPolicy FixedPauses() { return WaitPolicy{}; }
  // Waiting on the chip's replies; `modemStepMs` between the connect's modem-line changes.
  static WaitPolicy ReplyDriven(std::uint32_t modemStepMs = 800, std::uint32_t resends = 3) {
    WaitPolicy policy;
    policy.mode = WaitMode::kReplyDriven;
    policy.modemStepMs = modemStepMs;
    policy.resends = resends;
    return policy;
  }
};

}  // namespace tarvisp
