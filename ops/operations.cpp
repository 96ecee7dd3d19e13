// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/operations.h"

#include "firmware/address_text.h"

#include <algorithm>
#include <cstdio>

#include "chip/connect_checklist.h"
#include "ops/session.h"

namespace tarvisp::ops {
namespace {

// Turns how an operation ended into text for a front end. EndingOf picks the first ending in the
// operation's row that matches the Result, and Words then replaces each name in braces in that
// ending's text by calling the matching table entry's fill function on a Fill. Fill holds
// references only, so it must not outlive the call to Words that builds it. The same table is
// checked against the endings at compile time, so a text and the members it reads cannot drift
// apart unnoticed. OutcomeOf and Filled serve the code that produces or checks results.
struct Fill {
  std::string_view op;
  const Result& r;
  const Names& names;
};

// A word in braces in an ending's words, the members it reads, and what stands in its place.
struct Placeholder {
  std::string_view name;
  unsigned needs;  // Field bits
  // A plain function pointer: the lambdas capture nothing, which is what lets the whole table be
  // constexpr.
  std::string (*fill)(const Fill&);
};

// Names are written without braces and must be unique, since Find returns the first match. An
// entry whose needs is 0 may appear in any ending, because it reads no member that an ending has
// to fill.
constexpr Placeholder kPlaceholders[] = {
    {"op", 0, [](const Fill& f) { return std::string(f.op); }},
    {"port", 0, [](const Fill& f) { return f.names.port; }},
    {"file", 0, [](const Fill& f) { return f.names.file; }},
    {"checklist", 0, [](const Fill&) { return std::string(ConnectChecklist()); }},
    {"noModemLines", 0, [](const Fill& f) { return NoModemLines(f.names.port, "its program"); }},
    {"quietBoundMs", 0, [](const Fill&) { return std::to_string(kQuietBoundMs); }},
    // A line that went explains the reply that did not come.
    {"cause", Field::kReply,
     [](const Fill& f) {
       return f.r.lineLost.empty() ? Describe(f.r.reply, f.names.fullErase) : f.r.lineLost;
     }},
    {"lineLost", Field::kLineLost, [](const Fill& f) { return f.r.lineLost; }},
    {"openFailure", Field::kOpen, [](const Fill& f) { return f.r.openFailure; }},
    {"talking", Field::kTalking, [](const Fill& f) { return std::to_string(f.r.talking); }},
    {"block", Field::kBlock, [](const Fill& f) { return std::to_string(f.r.block); }},
    {"blockName", Field::kBlock,
     [](const Fill& f) {
       // A block outside the table, such as the default -1, is printed as a bare number
       // ("Block-1") instead of being used as an index.
       if (f.r.block < 0 || f.r.block >= static_cast<int>(chip::kBlocks.size()))
         return "Block" + std::to_string(f.r.block);
       const chip::Block& b = chip::kBlocks[static_cast<std::size_t>(f.r.block)];
       char text[40];
       std::snprintf(text, sizeof text, "Block%d (%04X-%04X)", f.r.block, b.first, b.last);
       return std::string(text);
     }},
    {"bit", Field::kBit, [](const Fill& f) { return std::to_string(f.r.bit); }},
    {"address", Field::kAddress, [](const Fill& f) { return AddressText(f.r.address); }},
    // Some loaders answer "not blank" with a code, not the address: one outside the block is no
    // place in it.
    {"notBlankAt", Field::kBlock | Field::kAddress,
     [](const Fill& f) {
       const bool known = f.r.block >= 0 && f.r.block < static_cast<int>(chip::kBlocks.size());
       // Entry 0 only gives the reference something to bind to when the block is unknown; known is
       // tested first below, so its range is not consulted then.
       const chip::Block& b = chip::kBlocks[known ? static_cast<std::size_t>(f.r.block) : 0];
       return known && f.r.address >= b.first && f.r.address <= b.last
                  ? "first byte other than FF at " + AddressText(f.r.address)
                  : "the chip answered " + AddressText(f.r.address).substr(0, 4);
     }},
    {"range", Field::kRange,
     [](const Fill& f) { return AddressText(f.r.address) + "-" + AddressText(f.r.last); }},
    {"chip", Field::kBytes, [](const Fill& f) { return HexByte(f.r.chipByte); }},
    {"expected", Field::kBytes, [](const Fill& f) { return HexByte(f.r.expectedByte); }},
    {"line", Field::kRecord,
     [](const Fill& f) {
       return f.r.record != nullptr ? std::to_string(f.r.record->where.line) : "?";
     }},
    {"length", Field::kRecord,
     [](const Fill& f) {
       return f.r.record != nullptr ? std::to_string(f.r.record->length) : "?";
     }},
    {"recordAddress", Field::kRecord,
     [](const Fill& f) { return f.r.record != nullptr ? AddressText(f.r.record->address) : "?"; }},
    {"refusal", Field::kFile, [](const Fill& f) { return RefusalWords(f.r.file); }},
    {"detail", Field::kDetail, [](const Fill& f) { return f.r.detail; }},
};

// Constexpr because the static_assert below calls it as well as Words. The pointer leads into the
// static table, and nullptr means an unknown name.
constexpr const Placeholder* Find(std::string_view name) {
  for (const Placeholder& p : kPlaceholders)
    if (p.name == name) return &p;
  return nullptr;
}

// Every placeholder of every ending is known, and reads only what its ending fills.
static_assert(
    [] {
      for (const OperationRow& row : kOperations)
        for (const Ending& e : row.endings) {
          std::string_view words = e.words;
          for (std::size_t open = words.find('{'); open != std::string_view::npos;
               open = words.find('{', open + 1)) {
            const std::size_t close = words.find('}', open);
            if (close == std::string_view::npos) return false;
            const Placeholder* p = Find(words.substr(open + 1, close - open - 1));
            // The mask keeps the bits the placeholder needs but the ending does not fill. For
            // example {range} needs kAddress and kLast, 0x10 | 0x20; in an ending that fills only
            // 0x10, 0x20 remains and the build stops.
            if (p == nullptr || (p->needs & ~e.fills) != 0) return false;
          }
        }
      return true;
    }(),
    "an ending's words name only placeholders of the members it fills");

bool Holds(When when, const Result& r) {
  switch (when) {
    case When::kAlways:
      return true;
    case When::kLineLost:
      return !r.lineLost.empty();
    case When::kTalking:
      return r.talking != 0;
    case When::kSilent:
      // This looks at cause, not outcome: a record that was not written counts as silent here
      // although OutcomeOf turns it into kCutShort.
      return r.cause == IspOutcome::kSilent || r.cause == IspOutcome::kNotWritten;
    case When::kExchangeOk:
      // The cause defaults to kOk, so a result that never recorded an exchange matches too.
      return r.cause == IspOutcome::kOk;
  }
  return false;
}

}  // namespace

Outcome OutcomeOf(IspOutcome outcome) {
  switch (outcome) {
    case IspOutcome::kOk:
      return Outcome::kDone;
    case IspOutcome::kSilent:
      return Outcome::kSilent;
    // Both become one outcome; whoever needs to tell them apart reads Result::cause.
    case IspOutcome::kNotWritten:
    case IspOutcome::kCutShort:
      return Outcome::kCutShort;
    case IspOutcome::kGarbled:
      return Outcome::kGarbled;
    case IspOutcome::kChecksumError:
      return Outcome::kChecksumError;
    case IspOutcome::kRefused:
      return Outcome::kRefused;
    case IspOutcome::kNotBlank:
      return Outcome::kNotBlank;
    case IspOutcome::kUnexpected:
      return Outcome::kUnexpected;
  }
  return Outcome::kGarbled;
}

// The order of a row's endings decides. A connect that failed at kSync with cause kSilent and
// talking 12 fits both the kTalking and the kSilent ending, and gets the first of them. Call it
// only for a result that is not ok, since the catch-all ending matches kDone as well. The
// reference points into static tables and stays valid.
const Ending& EndingOf(Operation op, const Result& result) {
  const std::span<const Ending> endings = Row(op).endings;
  const auto found = std::ranges::find_if(endings, [&](const Ending& e) {
    return (e.outcomes & OutcomeBit(result.outcome)) != 0 &&
           (!e.stage || *e.stage == result.stage) && Holds(e.when, result);
  });
  return found != endings.end() ? *found : endings.back();
}

// Each pass copies the text before a brace, appends the replacement and goes on after the closing
// brace. Replacements are not scanned again, so braces in a file name come out as they are.
std::string Words(Operation op, const Ending& ending, const Result& result, const Names& names) {
  const Fill fill{Row(op).name, result, names};
  std::string out;
  std::string_view words = ending.words;
  for (std::size_t open; (open = words.find('{')) != std::string_view::npos;) {
    const std::size_t close = words.find('}', open);
    out += words.substr(0, open);
    // With no closing brace the rest is kept from the open brace on, and the return appends it
    // literally.
    if (close == std::string_view::npos) {
      words = words.substr(open);
      break;
    }
    const Placeholder* p = Find(words.substr(open + 1, close - open - 1));
    // An unknown name stays in the text with its braces.
    out += p != nullptr ? p->fill(fill) : std::string(words.substr(open, close - open + 1));
    words = words.substr(close + 1);
  }
  return out += words;
}

const char* WindowText(const Ending& ending, const Result& result) {
  if (ending.window.size() == 1) return ending.window.front();
  // An ending without window texts ends up here too, as no index is below a size of 0. With the
  // five kNotBlankTexts, block 3 gives "Block3 not Blank", while -1 or 5 gives nullptr.
  if (result.block < 0 || static_cast<std::size_t>(result.block) >= ending.window.size())
    return nullptr;
  return ending.window[static_cast<std::size_t>(result.block)];
}

// A member set to a value equal to its default is not seen: a mismatch at address 0 with chip 00
// and file 41 reports kBytes but not kAddress. A missing bit therefore does not prove that the
// member was left unset.
unsigned Filled(const Result& r) {
  // A default IspResult to compare with, so the test follows that type's own defaults.
  const IspResult none;
  const bool replied = r.cause != IspOutcome::kOk || r.reply.outcome != none.outcome ||
                       r.reply.answer != none.answer || r.reply.reads != none.reads ||
                       r.reply.firstNotBlank != none.firstNotBlank || !r.reply.received.empty();
  const std::pair<bool, unsigned> members[] = {
      {replied, Field::kReply},
      {!r.lineLost.empty(), Field::kLineLost},
      {r.block != -1, Field::kBlock},
      {r.bit != 0, Field::kBit},
      {r.address != 0, Field::kAddress},
      {r.last != 0, Field::kLast},
      {r.chipByte != 0 || r.expectedByte != 0, Field::kBytes},
      {r.record != nullptr, Field::kRecord},
      {r.file.any(), Field::kFile},
      {r.openError != OpenError::kNone || !r.openFailure.empty(), Field::kOpen},
      {r.talking != 0, Field::kTalking},
      {r.passedOver != 0 || r.split != 0, Field::kCounts},
      {!r.detail.empty(), Field::kDetail},
  };
  unsigned filled = 0;
  for (const auto& [holds, field] : members)
    if (holds) filled |= field;
  return filled;
}

// The text is built on the first call and kept in a static, so the returned pointer stays valid
// after the call.
const char* ConnectChecklist() {
  // "  1. ...;" a line, the last ending in '.'.
  static const std::string text = [] {
    std::string lines;
    for (std::size_t i = 0; i < chip::kConnectChecklist.size(); ++i) {
      if (i != 0) lines += ";\n";
      lines += "  " + std::to_string(i + 1) + ". " + std::string(chip::kConnectChecklist[i].words);
    }
    return lines + '.';
  }();
  return text.c_str();
}

// The value of into completes the sentence: "its program" gives "Reset the board into its program
// by hand or by the server". No full stop is added.
std::string NoModemLines(const std::string& port, const std::string& into) {
  return port +
         " has no modem lines that can be set (a pseudo-terminal, socket://, a server's "
         "port without them): no reset reaches the board through it. Reset the board into " +
         into + " by hand or by the server";
}

std::string RefusalWords(const FileProblem& problem) {
  return DescribeHex(problem) + (problem.status == HexStatus::kRecordTooLong
                                     ? "; write the file with shorter records"
                                     : "");
}

}  // namespace tarvisp::ops
