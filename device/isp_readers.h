// How TarvispIsp reads a command's reply: one reader per wait mode (WaitPolicy::mode). A reader
// only gathers the characters; TarvispIsp judges them, so a command's result and LastResult()
// always agree whichever reader ran.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chip/tarvisp_chip.h"
#include "device/com32.h"
#include "device/isp_commands.h"
#include "device/tarvisp_isp.h"

namespace tarvisp::detail {

// What one exchange brought back.
struct IspReply {
  bool written = false;
  bool read = false;        // a read took place and completed
  std::uint32_t count = 0;  // bytes stored in the reply buffer
  std::size_t echo = 0;
  bool judgedOk = false;  // the whole reply is what the loader gives for success

  // The answer, the characters after the echo, reports a checksum error or a security refusal.
  bool Refused(const unsigned char* buffer) const {
    for (std::size_t i = echo; i < count; ++i)
      if (buffer[i] == chip::kReplyChecksumError || buffer[i] == chip::kReplySecurityRefused)
        return true;
    return false;
  }
};

// An answer's line end among buffer[from, to).
inline bool LineEndIn(const unsigned char* buffer, std::size_t from, std::size_t to) {
  return from < to && std::find(buffer + from, buffer + to, '\n') != buffer + to;
}

class ReplyReader {
 public:
  ReplyReader(Com32& com, const WaitPolicy& wait) : com_(com), wait_(wait) {}
  virtual ~ReplyReader() = default;
  // Whether the exchange reads a reply at all.
  virtual bool Reads(const IspExchange& how) const = 0;
  // Runs after the write, whether it succeeded or not; fills r.count and r.read.
  virtual void Read(HANDLE handle, IspReply& r, const IspExchange& how, unsigned char* buffer,
                    std::uint32_t capacity) = 0;

 protected:
  Com32& com_;
  const WaitPolicy& wait_;
};

// The reader of `wait`'s mode, on `com`; it reads `wait` at every exchange.
std::unique_ptr<ReplyReader> MakeReader(Com32& com, const WaitPolicy& wait);

}  // namespace tarvisp::detail
