// SPDX-License-Identifier: GPL-3.0-or-later
// Facts of the Tarvisp and its boot loader, as data. The loader (firmware/), the driver
// (device/), the simulated chip (sim/), the operations (ops/), the command line (cli/) and the
// window (app/) all take them from here.
//
// Source: the chip's boot-loader documentation (flash map, ISP record types and function codes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvisp::chip {

inline constexpr std::size_t kFlashSize = 0x10000;  // 64 KB, index = flash address
inline constexpr std::uint8_t kErasedByte = 0xFF;
inline constexpr std::uint8_t kDefaultBootVector = 0xFC;

// The five flash blocks. Erase commands name a block by its block byte (high byte of its first
// address); the blank checks test exactly these ranges.
struct Block {
  int index;
  std::uint16_t first;
  std::uint16_t last;
  std::uint8_t blockByte;
};
inline constexpr std::array<Block, 5> kBlocks{{
    {.index = 0, .first = 0x0000, .last = 0x1FFF, .blockByte = 0x00},
    {.index = 1, .first = 0x2000, .last = 0x3FFF, .blockByte = 0x20},
    {.index = 2, .first = 0x4000, .last = 0x7FFF, .blockByte = 0x40},
    {.index = 3, .first = 0x8000, .last = 0xBFFF, .blockByte = 0x80},
    {.index = 4, .first = 0xC000, .last = 0xFFFF, .blockByte = 0xC0},
}};
// The block holding `address`.
constexpr const Block& BlockOf(std::uint16_t address) {
  for (const Block& b : kBlocks)
    if (address <= b.last) return b;
  return kBlocks.back();
}

// ISP record types (the TT byte of ":LLAAAATT...CC").
enum class RecordType : std::uint8_t {
  kProgramData = 0x00,          // Intel HEX data record: program flash at AAAA
  kEndOfFile = 0x01,            // Intel HEX end-of-file record
  kSpecifyOscillator = 0x02,    // data: crystal frequency in whole MHz
  kWriteFunction = 0x03,        // data: function byte (WriteFunction) and its arguments
  kDisplayOrBlankCheck = 0x04,  // data: start, end (high bytes first), DisplaySubFunction
  kReadFunction = 0x05,         // data: ReadFunction and its selector
  kDirectLoadBaudRate = 0x06,   // data: two bytes for the baud-rate generator
};

// First data byte of a kWriteFunction record.
enum class WriteFunction : std::uint8_t {
  kEraseBlock = 0x01,             // second byte: the block byte
  kEraseBootVector = 0x04,        // second byte: 00
  kProgramSecurityBit = 0x05,     // second byte: SecurityBitSelector
  kProgramStatusOrVector = 0x06,  // second byte: 00 status byte, 01 boot vector; third: value
  kFullChipErase = 0x07,          // no further byte
};
inline constexpr std::uint8_t kSelectStatusByte = 0x00;
inline constexpr std::uint8_t kSelectBootVector = 0x01;

// Security bits 1..3: selector sent with kProgramSecurityBit, and the bit of the security byte
// that ReadSecurityBits reports.
struct SecurityBit {
  int number;
  std::uint8_t selector;
  std::uint8_t mask;
};
inline constexpr std::array<SecurityBit, 3> kSecurityBits{{
    {.number = 1, .selector = 0x00, .mask = 0x02},
    {.number = 2, .selector = 0x01, .mask = 0x04},
    {.number = 3, .selector = 0x02, .mask = 0x08},
}};

// Last data byte of a kDisplayOrBlankCheck record.
enum class DisplaySubFunction : std::uint8_t {
  kDisplayData = 0x00,
  kBlankCheck = 0x01,
};

// kReadFunction records: first byte, second byte.
enum class ReadFunction : std::uint8_t {
  kIdentification = 0x00,  // second byte: 00 manufacturer, 01 device id 1, 02 device id 2
  kReadInfo = 0x07,        // second byte: 00 security bits, 01 status byte, 02 boot vector
};
inline constexpr std::uint8_t kManufacturerId = 0x00;
inline constexpr std::uint8_t kDeviceId1 = 0x01;
inline constexpr std::uint8_t kDeviceId2 = 0x02;
inline constexpr std::uint8_t kReadSecurityBits = 0x00;
inline constexpr std::uint8_t kReadStatusByte = 0x01;
inline constexpr std::uint8_t kReadBootVector = 0x02;

// The boot loader echoes each character it receives, then answers a record with one of these,
// followed by CR LF. One-byte reads answer two hexadecimal digits before the '.'. The family's
// second-source loaders document 'P' for a write and 'L' for a read that a security bit forbids.
inline constexpr char kReplyDone = '.';
inline constexpr char kReplyChecksumError = 'X';
inline constexpr char kReplySecurityRefused = 'R';
inline constexpr char kReplyWriteRefused = 'P';
inline constexpr char kReplyReadRefused = 'L';
// Sent alone (no record) so that the loader measures the baud rate; it echoes it.
inline constexpr char kAutoBaudChar = 'U';

// Flash-dump lines: "AAAA=" then 16 bytes as 32 hexadecimal digits, CR LF.
inline constexpr std::size_t kDumpLineBytes = 16;

// Records, one-byte answers, blank-check addresses and dump lines write a byte as two hexadecimal
// digits, high first. The loader takes either case; so does every reader of them here.
constexpr bool IsHexDigit(unsigned char ch) noexcept {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}
// The value of one digit. Any other character gives a defined but meaningless value (blank 0,
// 'G' 0, CR 13), as the loader's own decoder does: a reader that must refuse such characters
// asks IsHexDigit first.
constexpr std::uint8_t HexDigit(unsigned char ch) noexcept {
  const int value = ch > '9' ? ch - ('A' - 10) : ch - '0';
  return static_cast<std::uint8_t>(value & 0x0F);
}

// The oscillator record carries the crystal's whole megahertz in one byte; 0 means nothing.
inline constexpr int kMinCrystalMHz = 1;
inline constexpr int kMaxCrystalMHz = 255;

// The family's second-source parts program flash through a page buffer of this many bytes and ask
// that a record's bytes stay within one page.
inline constexpr std::size_t kPageBytes = 128;

// The longest record text the driver sends: its reply (echo + 3) must fit 255 bytes.
inline constexpr std::size_t kMaxRecordText = 252;

}  // namespace tarvisp::chip
