// SPDX-License-Identifier: GPL-3.0-or-later
// The files a read writes.
//
//   if (std::string why = CheckOutput("dump.hex"); !why.empty()) -> refuse before reading
//   WrittenFile w = WriteFlashFile("dump.hex", FileFormat::kIntelHex, image, sets);
//   // w.error: "cannot write ...: reason"
//
// A regular file is never written in place: a new file with a name nobody can predict is created
// exclusively beside it, written, flushed to the disk and renamed onto it, so that a failed read
// leaves the old contents and no half file. A device or a pipe (a FIFO, a terminal) is written
// into, since renaming onto it would replace the device itself. A name of one of this program's
// own descriptors (/dev/stdout, /dev/fd/3) is written through that descriptor, after whatever
// else the program wrote there.
//
// A symbolic link is followed and the file it leads to gets the new contents, the link staying a
// link, unless another user made it in a directory that everyone may write into (sticky and
// world-writable, such as /tmp) and does not own that directory: there another user's link, pipe or
// file is refused, as the kernel refuses to follow such a link when it opens a file.
//
// ResolveOutput, CheckOutput and WriteOutput differ by system, one file each (output_posix.cpp,
// output_win32.cpp). On Windows a regular file is replaced the same way, keeping its attributes
// and permissions; devices and pipes are not written into there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "firmware/address_text.h"
#include "firmware/hex.h"
#include "firmware/image.h"

namespace tarvisp::cli {

// The file of one board in a run of several: "out.hex" with suffix "-2" is "out-2.hex".
std::string OutputPath(const std::string& path, const std::string& suffix);

// The folder `file` is in: "." for a bare name.
std::filesystem::path DirectoryOf(const std::filesystem::path& file);
// A name in `dir` that nobody can predict, for the file a read writes before it takes the
// target's name.
std::filesystem::path TemporaryName(const std::filesystem::path& dir);

// "-" names standard output, as in every Unix tool.
inline constexpr char kStandardOutputName[] = "-";

struct OutputTarget {
  std::string file;     // what is written into or renamed onto, links followed
  bool direct = false;  // a device, a pipe or a socket
  bool exists = false;  // false: a new file is made
  unsigned mode = 0;    // its permission bits, when it exists
  unsigned owner = 0;   // its user, when it exists
  int descriptor = -1;  // this program's own (/dev/stdout: 1), written through as it is
  // This program's standard output ("-", /dev/stdout, or the file or pipe it is): what else the
  // program says must then go to standard error.
  bool standardOutput = false;
  // What it is when it is neither a regular file nor a new name: "a directory", "a device",
  // "a pipe", "a socket", "standard output", "an open descriptor of this program".
  const char* kind = nullptr;
  std::string error;  // why it is refused; empty when it may be written
};
OutputTarget ResolveOutput(const std::string& path);

// Why `path` cannot be written ("read: ... is a directory", "cannot write into DIR: reason",
// "nobody is reading the pipe P"), or "" when it may be. Checked before a board spends minutes
// reading. A pipe or a device is opened by the check, without waiting, and kept open for the
// write, so that a reader sees no end of file before the data; ReleaseOutputs closes what was
// kept and not written.
std::string CheckOutput(const std::string& path);
void ReleaseOutputs();

// A signal that ends the program (interrupt, termination, hang-up, quit, broken pipe) removes the
// new file a read is writing before the program ends of it; then the handler found before runs
// (the one that restores the serial ports). Call it once, early, after RestorePortsOnSignals.
void RemovePartialFilesOnSignals();

// Whether `a` and `b` name one file however they are spelt: device and inode, links followed; a
// name not made yet by the folder it would be made in and its name there.
bool SameFile(const std::string& a, const std::string& b);
// "standard output" (or "standard input", "standard error") when `path` names that stream of this
// program ("-", /dev/stdout, /dev/fd/2) or is the file or pipe behind it; nullptr otherwise, also
// for a terminal or a device behind it, which the name does not empty.
const char* StandardStream(const std::string& path);

// Writes `bytes` to `path` as described above; "" or "cannot write PATH: reason".
std::string WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes);

struct WrittenFile {
  std::string error;  // empty when written
};
// What a read writes into `path`: `format` when given, else by the name: .s19, .s28, .s37, .srec,
// .mot S-records, .bin binary, anything else (.hex, .ihx, standard output) Intel HEX.
FileFormat OutputFormat(const std::string& path, std::optional<FileFormat> format);
// The bytes of `sets` in `format` (firmware/image.h), written as above.
WrittenFile WriteFlashFile(const std::string& path, FileFormat format, const FlashImage& image,
                           const std::bitset<kFlashSize>& sets);

}  // namespace tarvisp::cli
