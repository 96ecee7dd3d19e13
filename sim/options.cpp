// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/options.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "chip/tarvisp_chip.h"

namespace tarvisp::sim {

// Turns the simulator's command line into a SimOptions, and holds the help text that describes it.
// ParseSimOptions walks the arguments once, splits each into a name and an optional inline value,
// and passes the value's text to a small checker that returns the typed setting. The checkers
// share no state and report bad text by throwing SimUsageError, so a caller gets either a full set
// of options or an error. Rules that involve several options are checked after the walk. The help
// text repeats names, ranges and defaults by hand, partly under TARVISP_RFC2217_SERVER, so it has
// to change together with the parser.
const char kSimUsage[] =
    "Usage: tarvisp-sim [options]\n"
    "\n"
    "Serves a simulated Tarvisp chip with its boot loader on a pseudo-terminal. Prints the\n"
    "terminal's path as the first line on standard output, then serves until interrupted\n"
    "(SIGINT or SIGTERM). A pseudo-terminal has no modem lines: the chip starts in its boot\n"
    "loader waiting for 'U', and a 'U' between records syncs it again, so one simulator\n"
    "serves one connect after another.\n"
#ifdef TARVISP_RFC2217_SERVER
    "\n"
    "With --rfc2217 it also serves the chip on an RFC 2217 port on 127.0.0.1 and prints the\n"
    "port's URL, rfc2217://127.0.0.1:PORT, as the second line on standard output. The port's\n"
    "modem lines reach the chip as a board's cable does: DTR high holds RESET, and RTS high\n"
    "when RESET is released starts the boot loader; otherwise the status byte decides, as at\n"
    "power-up. The chip has one host at a time: while a client is connected to the port, the\n"
    "chip is its own and what comes through the pseudo-terminal is dropped; other clients\n"
    "wait their turn. A client that leaves releases the chip as closing a port does; the\n"
    "pseudo-terminal's next character finds the boot loader waiting for 'U' again.\n"
#endif
    "\n"
    "The user's program runs when the chip leaves reset into it (status byte 00, RESET\n"
    "released with RTS low, which takes modem lines: the RFC 2217 port, not the\n"
    "pseudo-terminal). It runs on s51, the 8051 simulator of SDCC's tool set, at the crystal\n"
    "the last connect's oscillator record gave (11.0592 MHz if none did), and its UART is\n"
    "relayed to the host's line: characters pass when the program's baud rate is within 3 %\n"
    "of the host's, and are garbled beyond, as between two real UARTs. It runs on when the\n"
    "host leaves, as a board's program does; a reset ends it (a host's open holds RESET),\n"
    "and so does the simulator's end. Without s51 the chip runs no program and stays\n"
    "silent, which the simulator says once on standard error; on Debian and Ubuntu s51\n"
    "comes with: apt install sdcc-ucsim\n"
    "\n"
    "Options:\n"
    "  --hex FILE        initial flash from an Intel HEX file (default: erased, all FF)\n"
    "  --security BITS   security bits set at start, e.g. 1,3 (default: none)\n"
    "  --status HH       status byte, two hex digits (default FF)\n"
    "  --vector HH       boot vector, two hex digits (default FC)\n"
    "  --state FILE      keep flash, security bits, status byte and boot vector in FILE between\n"
    "                    runs, as a board keeps them (erased when FILE does not exist yet);\n"
    "                    locked while the chip serves, so one program at a time uses it. The\n"
    "                    chip of tarvisp-cli --port sim is\n"
    "                    $XDG_STATE_HOME/tarvisp/sim-1.state (~/.local/state/tarvisp/...).\n"
    "                    Not with --hex, --security, --status or --vector\n"
    "  --fault FAULT     switch a fault on; may be given more than once:\n"
    "                      silent          nothing leaves the chip\n"
    "                      no-echo         characters are not echoed (the sync 'U' neither)\n"
    "                      held-in-reset   the chip never runs\n"
    "                      drop-sent=N     the chip's N-th sent character is lost (from 0)\n"
    "                      drop-received=N the N-th character reaching the chip is lost\n"
    "                      extra-after=N   a stray '?' follows the chip's N-th sent character\n"
    "                      cut-answers=N   every answer stops after N characters\n"
    "                      garble-sent=N   the chip's N-th sent character arrives garbled\n"
    "                      garble-received=N the N-th character reaching the chip is garbled\n"
    "                      answer=C        every record answered C (X, R, P or L), nothing done\n"
    "                      die-after=N     the device vanishes after N characters crossed\n"
    "  --no-pacing       characters cross at once instead of taking 10 bit times each at the\n"
    "                    rate the host set (the chip's erase and programming times remain)\n"
    "  --dump-lead END   what stands between the echo of a display request and the first\n"
    "                    dump line: none (default), cr, lf or crlf\n"
    "  --dump-line-end END\n"
    "                    how each dump line ends: crlf (default), lf, lfcr or cr\n"
    "  --answer-end END  how the answers other than dumps end: crlf (default), lf or cr\n"
    "  --lower-case      hex digits of dumps and answers in lower case (default: upper)\n"
    "  --x-line-ends N   how many answer ends follow an X (checksum error): 1 (default) or 2\n"
    "  --extra-line-ends END\n"
    "                    more line ends after every answer and every dump: cr and lf in any\n"
    "                    order, up to 8 of them (crlf, lf, crlfcrlf ...; default none)\n"
    "  --echo-request-cr\n"
    "                    echo the CR that ends a display or blank-check request as well\n"
    "  --not-blank-code HHHH\n"
    "                    a blank check that finds data answers these four hex digits instead\n"
    "                    of the first address that is not FF\n"
    "  --write-refusal C\n"
    "                    the answer to a write that a security bit forbids: R (default) or P\n"
    "  --read-refusal C\n"
    "                    the answer to a dump that a security bit forbids: R (default), L, or\n"
    "                    silent (the request is echoed and nothing answered). Security bit 1\n"
    "                    forbids data records, block erases, erasing the boot vector and\n"
    "                    programming status byte or boot vector; bit 2 forbids dumps. Blank\n"
    "                    checks, reads, security bits and the full chip erase stay allowed\n"
    "  --deaf-after-sync-ms N\n"
    "                    after echoing the sync 'U' the loader hears nothing for N ms\n"
    "                    (0 to 10000, default 0); what comes meanwhile is lost\n"
    "  --block-erase-ms N\n"
    "                    how long a block erase takes, 0 to 60000 (default 400)\n"
    "  --chip-erase-ms N\n"
    "                    how long the full chip erase takes, 0 to 60000 (default 800)\n"
    "  --crystal MHZ     the board's crystal (default 18): the loader's UART makes the rate it\n"
    "                    measured as MHZ / (32 x N), N whole, and characters between host and\n"
    "                    chip are garbled when the two rates differ by more than 3 %\n"
    "  --max-record-bytes N\n"
    "                    the longest data part of a record the loader's buffer takes, 1 to 255\n"
    "                    (default 120); a longer record is answered X\n"
    "  --overlong-wraps  a record longer than --max-record-bytes is answered \".\" and its bytes\n"
    "                    past the buffer wrap over the buffer's start: programmed wrongly\n"
    "  --page-buffer     program through a 128-byte page buffer: a data record that crosses a\n"
    "                    128-byte boundary wraps around inside its first page\n"
    "  --noise-to-chip P\n"
    "                    the chance, 0 to 1, that a character the host sends arrives garbled\n"
    "                    (default 0)\n"
    "  --noise-to-host P\n"
    "                    the same for the characters the chip sends\n"
    "  --noise-seed N    seeds the noise: the same seed garbles the same characters (default 1)\n"
#ifdef TARVISP_RFC2217_SERVER
    "  --rfc2217 PORT    serve the chip on an RFC 2217 port as well, 127.0.0.1:PORT; 0 takes\n"
    "                    a free port\n"
#endif
    "  --reset-min-ms N  the board's reset circuit: DTR high resets the chip only once held N ms\n"
    "                    (0 to 10000, default 0: at once); a shorter pulse leaves it as it was\n"
    "  --adapter-latency-ms N\n"
    "                    play a USB serial adapter between chip and host: what the chip sends\n"
    "                    reaches the host when 62 characters have gathered or N ms after the\n"
    "                    first of them (0 to 255; default 0, no adapter; FTDI's default is 16).\n"
    "                    It stays N ms: no host asks for low latency through a pseudo-terminal\n"
    "                    or RFC 2217\n"
    "  --dump FILE       on exit, write the flash to FILE as Intel HEX (blank lines left out)\n"
    "                    and print security bits, status byte and boot vector on stdout\n"
    "  --help            show this text\n";

namespace {

// Reads a plain decimal count for `what`, which is a fault's name when AddFault calls and the
// option's name for --noise-seed. Signs, spaces and an empty text are refused.
std::uint64_t Count(const std::string& text, const std::string& what) {
  // The checks come before std::stoull because that function would accept leading spaces and a
  // sign, and would throw its own exceptions on other bad input. The cap of 18 digits rules out
  // overflow: the largest text, 18 nines, is below 2^63.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 18) {
    throw SimUsageError{what + " needs a count, not '" + text + "'"};
  }
  return std::stoull(text);
}

// `digits` hex digits (2 or 4), for `what`.
unsigned Hex(const std::string& text, const std::string& what, std::size_t digits) {
  // The exact length keeps short forms such as "F" out and bounds the value, so four digits give
  // at most FFFF. The digit test also stops a "0x" prefix, which std::stoul would skip in base 16:
  // "0x1F" has four characters but fails on the x.
  if (text.size() != digits ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw SimUsageError{what + " needs " + (digits == 2 ? "two" : "four") + " hex digits, not '" +
                        text + "'"};
  }
  return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

// The cast loses nothing, since two hex digits give at most FF.
std::uint8_t HexByte(const std::string& text, const std::string& what) {
  return static_cast<std::uint8_t>(Hex(text, what, 2));
}

// A chance from 0 to 1, as a decimal number.
double Probability(const std::string& text, const std::string& option) {
  // Starts outside the accepted range. std::from_chars leaves the variable alone when it fails, so
  // a failed parse can't look like a valid chance.
  double p = -1;
  const char* end = text.data() + text.size();
  // std::from_chars ignores the locale, so the decimal sign is a point everywhere, and it takes
  // neither leading spaces nor a plus sign.
  const auto [stop, error] = std::from_chars(text.data(), end, p);
  // `stop != end` refuses trailing characters, as in "0.5x". The range test is written as a
  // negated "inside" because from_chars also reads "nan": each comparison with NaN is false, so
  // the negation refuses it, where `p < 0 || p > 1` would let it through.
  if (text.empty() || error != std::errc{} || stop != end || !(p >= 0.0 && p <= 1.0)) {
    throw SimUsageError{option + " takes a chance from 0 to 1, not '" + text + "'"};
  }
  return p;
}

// A crystal in MHz, 1 to 255 as the oscillator record carries it, fractions allowed.
double Crystal(const std::string& text, const std::string& option) {
  // Parsed like Probability: a start value outside the range, the whole text consumed, and a
  // negated range test that also refuses NaN.
  double mhz = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, mhz);
  if (text.empty() || error != std::errc{} || stop != end || !(mhz >= 1.0 && mhz < 256.0)) {
    throw SimUsageError{option + " takes a crystal in MHz from 1 to 255, not '" + text + "'"};
  }
  // The option is given in MHz but the setting is in Hz, so "18" becomes 18000000.
  return mhz * 1e6;
}

// One of the answer letters in `accepted`; "silent", where it is accepted, for no answer.
char Letter(const std::string& text, const std::string& option, std::string_view accepted,
            bool silentAccepted) {
  // '\0' stands for "no answer" and can't be mistaken for an accepted letter. With silentAccepted
  // false, "silent" falls through to the error like other unknown text.
  if (silentAccepted && text == "silent") return '\0';
  // The size test comes first, so text[0] is read only when there is exactly one character; an
  // empty text goes on to the error.
  if (text.size() == 1 && accepted.find(text[0]) != std::string_view::npos) return text[0];
  std::string list;
  // Builds the error's list from `accepted` itself, so the message follows the caller's set: "RL"
  // with silent accepted reads "R, L, silent".
  for (const char letter : accepted) list += (list.empty() ? "" : ", ") + std::string(1, letter);
  if (silentAccepted) list += ", silent";
  throw SimUsageError{option + " takes " + list + ", not '" + text + "'"};
}

// Line-end characters named as a run of cr and lf ("crlf", "lfcr", "crlfcrlf"), at most 8.
std::string LineEnds(const std::string& text, const std::string& option) {
  constexpr std::size_t kMost = 8;
  std::string chars;
  // Reads the text two characters at a time, since both names are two long. "crlf" gives "cr" then
  // "lf", so two characters come out. With an odd length the last piece is a single character,
  // matches neither name and is refused.
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const std::string name = text.substr(at, 2);
    // The size is tested before appending, so eight names pass and a ninth is refused. Clearing
    // `chars` sends a bad name, too many names and an empty text to the same error below.
    if ((name != "cr" && name != "lf") || chars.size() == kMost) {
      chars.clear();
      break;
    }
    chars += name == "cr" ? '\r' : '\n';
  }
  // An empty result is always an error here, so "none" is not a name this option knows; leaving
  // the option out is how to get no extra line ends.
  if (chars.empty()) {
    throw SimUsageError{
        option + " takes up to 8 cr and lf in a row (crlf, lf, crlfcrlf ...), not '" + text + "'"};
  }
  return chars;
}

// Splits the text at commas and ORs together the masks that chip::kSecurityBits gives for the bit
// numbers, so order and repeats don't matter: "1,3" and "3,1,3" give the same byte. Items are
// compared as whole text, without trimming, so "1, 3" fails on " 3".
std::uint8_t SecurityBits(const std::string& text) {
  std::uint8_t bits = 0;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    bool known = false;
    for (const auto& bit : chip::kSecurityBits) {
      if (item == std::to_string(bit.number)) {
        bits |= bit.mask;
        known = true;
      }
    }
    // An empty item between two commas, as in "1,,3", matches no bit number and ends here too.
    if (!known) throw SimUsageError{"--security takes bits 1, 2 and 3, not '" + item + "'"};
  }
  return bits;
}

// The characters a line-end name stands for, among the names `accepted`.
std::string LineEnd(const std::string& text, const std::string& option,
                    std::initializer_list<std::string_view> accepted) {
  // This table holds every name that can be translated, while `accepted` says which of them one
  // option allows. A new name has to be in both: one that is only in `accepted` would pass the
  // first test, find no characters and end in the error.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"none", ""}, {"cr", "\r"}, {"lf", "\n"}, {"crlf", "\r\n"}, {"lfcr", "\n\r"}};
  if (std::find(accepted.begin(), accepted.end(), text) != accepted.end()) {
    for (const auto& [name, chars] : kNames) {
      // "none" returns an empty string as a valid result, so callers can't read empty as failure;
      // failure is the exception below.
      if (name == text) return std::string(chars);
    }
  }
  // Names are listed in the order the caller gave them, so that order is what the user sees.
  std::string list;
  for (const std::string_view name : accepted) {
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  throw SimUsageError{option + " takes " + list + ", not '" + text + "'"};
}

// Sets one fault in `f` and leaves the others as they are, so repeated --fault options add up.
// Giving the same counted fault twice keeps the later count.
void AddFault(const std::string& text, ChipFaults& f) {
  const auto eq = text.find('=');
  // Without '=' `eq` is npos, and substr(0, npos) returns the whole text as the name.
  const std::string name = text.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
  // Kept apart from `value` because an empty value is ambiguous: "silent" and "silent=" both leave
  // it empty, but only the first is accepted.
  const bool hasValue = eq != std::string::npos;
  if (name == "silent" && !hasValue) {
    f.silent = true;
  } else if (name == "no-echo" && !hasValue) {
    f.noEcho = true;
  } else if (name == "held-in-reset" && !hasValue) {
    f.heldInReset = true;
  } else if (name == "drop-sent") {
    // The counted faults don't test hasValue. A missing number reaches Count as an empty text,
    // which throws with the fault's name: "drop-sent needs a count, not ''".
    f.dropSent = Count(value, name);
  } else if (name == "drop-received") {
    f.dropReceived = Count(value, name);
  } else if (name == "extra-after") {
    f.extraAfter = Count(value, name);
  } else if (name == "cut-answers") {
    f.answerCut = Count(value, name);
  } else if (name == "die-after") {
    f.lineDiesAfter = Count(value, name);
  } else if (name == "garble-sent") {
    f.garbleSent = Count(value, name);
  } else if (name == "garble-received") {
    f.garbleReceived = Count(value, name);
  } else if (name == "answer" && value.size() == 1 &&
             std::string_view("XRPL").find(value[0]) != std::string_view::npos) {
    f.answerWith = value[0];
  } else {
    // Also reached by a known name in the wrong form, such as "silent=1" or "answer=Q", which is
    // why the message quotes the whole text and not just the name.
    throw SimUsageError{"unknown fault '" + text + "'"};
  }
}

// A whole number from `low` to `high`, for `option`; `what` names it in the error.
unsigned Bounded(const std::string& text, const std::string& option, const std::string& what,
                 unsigned low, unsigned high) {
  // The order of these tests matters: only one to five digits reach std::stoul, so it can neither
  // throw nor overflow. Five digits cover the largest limit used here, 65535. The length counts
  // leading zeros, so "00005" passes as 5 and "000005" is refused.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < low ||
      std::stoul(text) > high) {
    throw SimUsageError{option + " takes " + what + " from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + text + "'"};
  }
  return static_cast<unsigned>(std::stoul(text));
}

// Milliseconds from 0 to `high`, in microseconds.
Micros Millis(const std::string& text, const std::string& option, unsigned high) {
  // Bounded limits the milliseconds before they are scaled; the highest limit used, 60000 ms,
  // becomes 60000000 microseconds.
  return Micros{Bounded(text, option, "a number of milliseconds", 0, high)} * 1000;
}

}  // namespace

// Each option is handled by one branch of the chain below, and a single-valued option given twice
// keeps its last value. Options left out keep the defaults of SimOptions and ChipSettings.
SimOptions ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  // Refers into `o`, so what the branches store in `s` is part of the returned options.
  ChipSettings& s = o.settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only, so "--fault=drop-sent=3" leaves "drop-sent=3" as the value for
    // AddFault to split again. Arguments without the leading "--" stay whole, so "-h=1" is an
    // unknown option.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Gives the option's value, from after the '=' or else from the next argument. The second case
    // advances `i`, so a branch may call it only once, and the next argument is taken whatever it
    // looks like: "--hex --dump" names a file "--dump".
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw SimUsageError{arg + " needs a value"};
      return args[++i];
    };
    // Options without a value call this so that "--lower-case=no" is an error and doesn't quietly
    // switch the option on.
    auto flag = [&] {
      if (inlineValue) throw SimUsageError{arg + " takes no value"};
    };
    // "--=x" also has the name "--" after the split; the inlineValue test keeps it from ending the
    // options, and it is refused as unknown.
    if (arg == "--" && !inlineValue) {
      // The end of the options; tarvisp-sim takes nothing after them.
      if (i + 1 < args.size()) throw SimUsageError{"unexpected argument '" + args[i + 1] + "'"};
      // Leaves only the loop, so the check on --state below still applies.
      break;
    }
    if (arg == "--help" || arg == "-h") {
      flag();
      // Parsing goes on after --help, so a bad argument later in the line still throws.
      o.help = true;
    } else if (arg == "--hex") {
      o.hexFile = value();
    } else if (arg == "--security") {
      o.security = SecurityBits(value());
    } else if (arg == "--status") {
      // Stored in an optional, so that --status FF, which equals the default, can still be told
      // from no --status at all; the check on --state needs that difference.
      o.status = HexByte(value(), arg);
    } else if (arg == "--vector") {
      o.vector = HexByte(value(), arg);
    } else if (arg == "--fault") {
      AddFault(value(), o.faults);
    } else if (arg == "--no-pacing") {
      flag();
      s.paced = false;
    } else if (arg == "--dump-lead") {
      s.dumpLead = LineEnd(value(), arg, {"none", "cr", "lf", "crlf"});
    } else if (arg == "--dump-line-end") {
      s.dumpLineEnd = LineEnd(value(), arg, {"crlf", "lf", "lfcr", "cr"});
    } else if (arg == "--answer-end") {
      s.replyEnd = LineEnd(value(), arg, {"crlf", "lf", "cr"});
    } else if (arg == "--lower-case") {
      flag();
      s.lowerCaseHex = true;
    } else if (arg == "--x-line-ends") {
      s.checksumErrorLineEnds = static_cast<int>(Bounded(value(), arg, "a count", 1, 2));
    } else if (arg == "--extra-line-ends") {
      s.extraAfterAnswer = LineEnds(value(), arg);
    } else if (arg == "--echo-request-cr") {
      flag();
      s.echoRequestCr = true;
    } else if (arg == "--not-blank-code") {
      // Four hex digits fill 16 bits exactly, so the cast drops nothing.
      s.notBlankCode = static_cast<std::uint16_t>(Hex(value(), arg, 4));
    } else if (arg == "--write-refusal") {
      s.writeRefusal = Letter(value(), arg, "RP", false);
    } else if (arg == "--read-refusal") {
      // "silent" is stored as '\0' here; --write-refusal doesn't accept it.
      s.readRefusal = Letter(value(), arg, "RL", true);
    } else if (arg == "--deaf-after-sync-ms") {
      s.deafAfterSyncUs = Millis(value(), arg, 10000);
    } else if (arg == "--block-erase-ms") {
      s.blockEraseUs = Millis(value(), arg, 60000);
    } else if (arg == "--chip-erase-ms") {
      s.fullEraseUs = Millis(value(), arg, 60000);
    } else if (arg == "--crystal") {
      s.crystalHz = Crystal(value(), arg);
    } else if (arg == "--max-record-bytes") {
      s.maxRecordData = Bounded(value(), arg, "a count of data bytes", 1, 255);
    } else if (arg == "--overlong-wraps") {
      flag();
      s.overlongWraps = true;
    } else if (arg == "--page-buffer") {
      flag();
      s.pageBuffer = true;
    } else if (arg == "--noise-to-chip") {
      s.noiseToChip = Probability(value(), arg);
    } else if (arg == "--noise-to-host") {
      s.noiseToHost = Probability(value(), arg);
    } else if (arg == "--noise-seed") {
      s.noiseSeed = Count(value(), arg);
    } else if (arg == "--dump") {
      o.dumpFile = value();
    } else if (arg == "--state") {
      o.stateFile = value();
      // "--state=" and an empty next argument both give an empty name, which is refused here
      // before it can count as a state file.
      if (o.stateFile->empty()) throw SimUsageError{"--state needs a file"};
#ifdef TARVISP_RFC2217_SERVER
    } else if (arg == "--rfc2217") {
      // Port 0 is a real request, for a free port, so the optional and not the number tells
      // whether the option was given. In a build without TARVISP_RFC2217_SERVER this branch is
      // gone and the option is unknown.
      o.rfc2217Port = Bounded(value(), arg, "a TCP port", 0, 65535);
#endif
    } else if (arg == "--reset-min-ms") {
      s.resetMinUs = Millis(value(), arg, 10000);
    } else if (arg == "--adapter-latency-ms") {
      // An FTDI chip's latency timer takes 1 to 255 ms.
      s.adapterLatencyUs = Millis(value(), arg, 255);
    } else {
      throw SimUsageError{"unknown option '" + arg + "'"};
    }
  }
  // Checked after the loop so that the order of the options doesn't matter. `security` is no
  // optional, so 0 counts as not given, while the other three conflict as soon as they are
  // present, whatever their value.
  if (o.stateFile && (o.hexFile || o.security != 0 || o.status || o.vector)) {
    throw SimUsageError{
        "--state keeps the chip's contents from run to run; --hex, --security, --status and "
        "--vector set up a fresh chip instead"};
  }
  return o;
}

}  // namespace tarvisp::sim
