// SPDX-License-Identifier: GPL-3.0-or-later
// How TarvispIsp reads a command's reply: one reader per wait mode (WaitPolicy::mode). A reader
// only gathers the characters, asking the one reading of replies (device/isp_answers.h) how far
// they have come; TarvispIsp judges them by the same reading, so a command's result and
// LastResult() always agree whichever reader ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "device/com32.h"
#include "device/isp_answers.h"
#include "device/isp_commands.h"
#include "device/wait_policy.h"

namespace tarvisp::detail {

// What one exchange brought back.
struct IspReply {
  bool written = false;
  bool read = false;        // a read took place and completed
  bool fellSilent = false;  // the chip stopped for the pause bound before the reply's line end
  bool gapped = false;      // a short answer begun stopped: the line lost its rest
  bool briefEcho = false;   // given: wait only WaitPolicy::echoMs for the first character
  // Given: line ends this loader sends after an answer's own (blank lines), learned; a whole
  // answer is read on through them, so that the next record does not meet a loader still sending.
  std::size_t tail = 0;
  std::uint32_t count = 0;  // bytes stored in the reply buffer
  Reading reading;          // the judge's reading of them
  bool judgedOk = false;    // the whole reply is what the loader gives for success
};

class ReplyReader {
 public:
  ReplyReader(Com32& com, const WaitPolicy& wait) : com_(com), wait_(wait) {}
  virtual ~ReplyReader() = default;
  // Takes the learned tail of a whole answer (r.tail line ends beyond the answer's own) off the
  // line, waiting at most WaitPolicy::quietMs for each: what already came counts. A tail that
  // stopped short leaves r.tail at what came, so that a loader is not waited for twice.
  void ReadTail(HANDLE handle, IspReply& r, const IspExchange& how,
                std::span<const std::uint8_t> sent, unsigned char* buffer, std::uint32_t capacity);
  // Whether the exchange reads a reply at all.
  virtual bool Reads(const IspExchange& how) const = 0;
  // Runs after the write of `sent`, whether it succeeded or not; fills r.count and r.read. What
  // r.count already holds (a first character taken before) is kept.
  virtual void Read(HANDLE handle, IspReply& r, const IspExchange& how,
                    std::span<const std::uint8_t> sent, unsigned char* buffer,
                    std::uint32_t capacity) = 0;

 protected:
  Com32& com_;
  const WaitPolicy& wait_;
};

// The reader of `mode`, on `com`; it reads `wait` at every exchange.
std::unique_ptr<ReplyReader> MakeReader(Com32& com, const WaitPolicy& wait, WaitMode mode);

}  // namespace tarvisp::detail
