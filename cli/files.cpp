// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/files.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/board.h"
#include "cli/report.h"
#include "cli/text.h"
#include "firmware/address_text.h"
#include "firmware/digest.h"
#include "firmware/image_file.h"
#include "ops/loaded_firmware.h"
#include "ops/operations.h"

namespace tarvisp::cli {
namespace {

// A HEX refusal in the words program has always used; one that is not even a start of a record
// says what else a file may be.
std::string HexWords(const HexScanResult& refusal, std::span<const std::uint8_t> text) {
  ops::FileProblem problem;
  // Copies only the scan result into the base part of problem; the fields FileProblem adds keep
  // their defaults.
  static_cast<HexScanResult&>(problem) = refusal;
  std::string words = ops::RefusalWords(problem);
  const std::size_t p = ContentStart(text);
  // The hint is added only when the content was taken for Intel HEX although its first character
  // is no colon. A file that does start with a colon is a HEX file with a fault, and the refusal
  // alone says enough.
  if ((p >= text.size() || text[p] != ':') && ContentFormat(text) == FileFormat::kIntelHex) {
    words +=
        "; neither Intel HEX nor S-records (a binary file is named FILE@ADDR or FILE.bin, "
        "or given with --format bin)";
  }
  return words;
}

// Keeps the argument beside what was decoded from it, because a HEX refusal is worded from the
// text itself.
struct Part {
  FileArgument argument;
  DecodedFile file;
};

// Decodes a file read; "" or why it is refused, naming it.
std::string DecodePart(Part& part) {
  const std::string& word = part.argument.word;
  // A file that could not be read is answered here, before anything tries to decode it.
  if (!part.argument.error.empty()) return part.argument.error;
  part.file = DecodeFile(part.argument);
  if (part.file.hexRefusal)
    return word + ": " + HexWords(*part.file.hexRefusal, part.argument.text);
  if (!part.file.refusal.empty()) return word + ": " + part.file.refusal;
  return "";
}

// The files merged one by one as they are read: only the image and the names are kept.
class Merger {
 public:
  // "" or the conflict in words, naming both files.
  std::string Add(const std::string& word, const Image& part) {
    // The name goes in first, so the size of the list is this file's number, counted from 1. The
    // first file is 1, and its name is found at words_[1 - 1].
    words_.push_back(word);
    const auto c = Merge(merged_, owners_, part, static_cast<std::uint32_t>(words_.size()));
    if (!c) return "";
    return words_[c->first - 1] + " and " + word + " both set " + AddressText(c->address) + ", to " +
           HexByte(c->firstByte) + " and to " + HexByte(c->secondByte) +
           ": two files may give one address only the same value";
  }
  const Image& image() const { return merged_; }

 private:
  Image merged_;
  // Belongs to merged_: both go into each Merge call, and a conflict names the earlier file by its
  // number.
  std::vector<std::uint32_t> owners_;
  std::vector<std::string> words_;
};

std::size_t RecordsSent(const Image& image) {
  std::size_t records = 0;
  // The callback ignores the run it is given; only the number of calls matters, with 16 as the
  // limit on length.
  ForEachRun(image.sets, 16, [&](std::size_t, std::size_t) { ++records; });
  return records;
}

// What info says of a file or of the merged image.
struct Account {
  std::optional<FileFormat> format;  // none: the merged image
  std::size_t records = 0;
  std::optional<std::uint32_t> start;
  std::string header;
};

// Writes one account, as a single line of JSON or as a block of text. files must not be empty when
// a.format is set, as its first entry is then the file's name.
void Show(std::ostream& out, const Reporter& reporter, bool json, const std::string& title,
          const std::vector<std::string>& files, const Account& a, const Image& image) {
  const ImageSummary s = Summarize(image.bytes, image.sets);
  if (json) {
    // An ordered object keeps its keys in the order they are set here, so moving a line changes
    // the output.
    nlohmann::ordered_json line = {{"event", "info"}};
    if (a.format) {
      line["file"] = files.front();
      line["format"] = std::string(FormatWord(*a.format));
    } else {
      line["merged"] = files;
    }
    // null for a binary file, which has no records. An empty format does not equal kBinary, so the
    // merged image gets its number.
    line["records"] = a.format == FileFormat::kBinary ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(a.records);
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const AddressRange& r : s.ranges) {
      ranges.push_back({{"first", HexDigits4(r.first)}, {"last", HexDigits4(r.last)}, {"bytes", r.size()}});
    }
    line["ranges"] = ranges;
    line["bytes"] = s.bytes;
    line["blocks"] = s.blocks;
    // A start that is not known is written as null, whereas an empty header is left out
    // altogether.
    line["start"] = a.start ? nlohmann::ordered_json(HexDigits4(*a.start)) : nlohmann::ordered_json();
    if (!a.header.empty()) line["header"] = a.header;
    line["crc32"] = s.digests.crc32Hex();
    line["sha256"] = s.digests.sha256Hex();
    out << JsonText(line) << '\n';
    return;
  }
  std::string ranges;
  for (const AddressRange& r : s.ranges) {
    ranges += (ranges.empty() ? "" : ", ") + HexDigits4(r.first) + "-" + HexDigits4(r.last);
  }
  std::string blocks;
  for (int b : s.blocks) blocks += (blocks.empty() ? "" : ",") + std::to_string(b);
  out << reporter.Name(title) << ":"
      << (a.format ? " " + std::string(FormatName(*a.format)) : std::string()) << '\n';
  if (!a.header.empty()) out << "  header   " << reporter.Name(a.header) << '\n';
  if (a.format != FileFormat::kBinary) {
    out << "  records  " << a.records
        << (a.format ? "" : ", of up to 16 bytes, as program sends them") << '\n';
  }
  out << "  ranges   " << (ranges.empty() ? "none" : ranges) << "\n  bytes    " << s.bytes
      << "\n  blocks   " << (blocks.empty() ? "none" : blocks) << "\n  start    "
      << (a.start ? AddressText(*a.start) : "none") << '\n';
  // Also guards front() and back(), which need at least one range; an image without bytes shows no
  // digests in this form.
  if (!s.ranges.empty()) {
    out << "  CRC-32   " << s.digests.crc32Hex() << " (" << HexDigits4(s.ranges.front().first) << "-"
        << HexDigits4(s.ranges.back().last) << ", FF in the gaps)\n  SHA-256  " << s.digests.sha256Hex()
        << '\n';
  }
}

}  // namespace

// Gives the firmware, or nullptr with the reason in error. The first file that fails ends the
// loading, so later ones are not read.
std::unique_ptr<ops::Firmware> LoadFiles(const std::vector<std::string>& words,
                                         std::optional<FileFormat> format, std::string& error) {
  Merger merger;
  std::vector<ops::Firmware::Source> sources;
  for (const std::string& word : words) {
    Part part;
    part.argument = ReadFileArgument(word, format);
    FileArgument& a = part.argument;
    // Digests the file's raw content, not the decoded image, and has to do so before the text is
    // moved away below.
    if (a.error.empty()) sources.push_back({word, Digest(a.text).sha256Hex()});
    if (words.size() == 1 && a.error.empty() && a.format == FileFormat::kIntelHex) {
      // One HEX file: its own records, through the loader's judge, as ever.
      const std::vector<std::uint8_t> text = a.text;
      auto fw = ops::Firmware::FromText(std::move(a.text), kLargeHexTextLimit);
      if (const ops::FileProblem* problem = fw->Refused()) {
        error = word + ": " + HexWords(*problem, text);
        return nullptr;
      }
      fw->sources = std::move(sources);
      return fw;
    }
    // The assignment also clears error when the file is good, so the test sees this file's outcome
    // only.
    if (error = DecodePart(part); !error.empty()) return nullptr;
    if (error = merger.Add(word, part.file.image); !error.empty()) return nullptr;
  }
  auto fw = ops::Firmware::FromImage(merger.image().bytes, merger.image().sets);
  fw->sources = std::move(sources);
  return fw;
}

// Unlike LoadFiles, goes on after a bad file, so one run reports on all of them; a refusal or
// conflict in any info step makes the exit code kExitUsage.
int RunInfo(const Options& options, std::ostream& out, Reporter& reporter, bool json) {
  int code = kExitOk;
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kInfo) continue;
    Merger merger;
    std::string conflict;
    bool refused = false;
    // The start address of the files that give one, when they agree.
    std::optional<std::uint32_t> start;
    bool agree = true;
    for (const std::string& word : step.files) {
      Part part;
      part.argument = ReadFileArgument(word, options.format);
      if (const std::string why = DecodePart(part); !why.empty()) {
        reporter.Error(0, reporter.Name(why));
        refused = true;
        continue;
      }
      const DecodedFile& f = part.file;
      Show(out, reporter, json, word, {word},
           {.format = f.format, .records = f.records, .start = f.start, .header = f.header},
           f.image);
      // After the first conflict nothing more is merged, but the remaining files are still shown
      // one by one.
      if (conflict.empty()) conflict = merger.Add(word, f.image);
      if (f.start) {
        // Once false, agree stays false: starts 0100, none, 0100 agree, while 0100, 0200, 0200 do
        // not. Files without a start have no say.
        agree = agree && (!start || *start == *f.start);
        start = f.start;
      }
    }
    // With a file missing or a conflict the merged image would be incomplete, so it is not shown.
    if (refused || !conflict.empty()) {
      if (!conflict.empty()) reporter.Error(0, reporter.Name(conflict));
      code = kExitUsage;
      continue;
    }
    // For a single file the merged account would only repeat the one above.
    if (step.files.size() < 2) continue;
    Show(out, reporter, json, "merged image of " + std::to_string(step.files.size()) + " files",
         step.files,
         {.format = std::nullopt,
          .records = RecordsSent(merger.image()),
          .start = agree ? start : std::nullopt,
          .header = {}},
         merger.image());
  }
  return code;
}

}  // namespace tarvisp::cli
