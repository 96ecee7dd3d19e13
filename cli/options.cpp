#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "device/com32.h"

namespace tarvisp::cli {

const char kUsage[] =
    R"(Usage: tarvisp-cli [OPTIONS] COMMAND [ARG] [COMMAND [ARG]...]

Programs the flash of a Tarvisp (80C51 family, 64 KB) through its boot loader on an RS-232 cable.
Commands run in the order given. Each one except run connects first: it resets the target into
its boot loader (DTR, RTS), syncs the baud rate with 'U' and sends the crystal frequency. The first
command that fails stops the run.

Commands:
  erase BLOCKS        erase flash blocks, e.g. 0,2 or 1-3; all: all five blocks
                        0 0000-1FFF  1 2000-3FFF  2 4000-7FFF  3 8000-BFFF  4 C000-FFFF
  erase chip          full chip erase: all flash, the security bits, boot vector and status byte
  blank BLOCKS|all    blank-check blocks; stops at the first block that is not blank
  program FILE.hex    program every data record of the file, as written, then verify. Records
                      whose data bytes are all FF are not sent: programming FF changes nothing
                      in flash, erased or not (erase with --erase or erase to clear old data)
  verify FILE.hex     compare the whole flash with the file; bytes the file does not set must
                      read FF. Only the 1 KB windows where the file holds data are read back;
                      the chip blank-checks the rest
  read OUT            read the whole flash into OUT: Intel HEX with 16-byte records, or raw
                      binary when OUT ends in .bin. Each 1 KB window is blank-checked first and
                      read back only when it holds data
  vector              show the boot vector and the status byte
  status00            erase boot vector and status byte, then program vector FC and status 00,
                      so that the target starts its own program after a reset
  security            show the security bits
  security BITS       program security bits, e.g. 1,2,3 (only erase chip clears them)
  run                 reset the target into its own program, without connecting

Options:
  -p, --port DEVICE   the serial device, e.g. /dev/ttyUSB0, or sim for the built-in simulated chip
                      (sim:2, sim:b ... name more of them). Give it several times to program
                      several boards at once, each on its own thread; a read then writes
                      OUT-1.hex, OUT-2.hex ... in the order of the ports
  --xtal MHZ          the target's crystal in MHz; its whole part is sent (default 18)
  --baud RATE         line rate (default 19200): 110 300 600 1200 2400 4800 9600 19200 38400
                      57600 115200; the boot loader measures it from the 'U' of the connect
  --reset-ms MS       length of each modem-line step of the connect and of run, 1 to 10000
                      (default 800, 2.4 s a connect); shorter where cable and board allow
  --swap-lines        the cable drives RESET from RTS and the boot select from DTR
  --invert-dtr        the cable inverts the port's DTR line, whichever input it drives
  --invert-rts        the cable inverts the port's RTS line, whichever input it drives
  --retries N         connect attempts after a failed one (default 0)
  --erase             program: erase first the blocks the file touches
  --no-verify         program: skip the verify that follows
  --run               program: restart the target into its program at the end
  --trace             print every character sent and received and every modem-line change, with
                      its time, on stderr
  --progress MODE     auto (a bar when stderr is a terminal, plain lines when not), bar, plain,
                      json (one JSON object a line, for other programs) or none
  -h, --help          show this text
  --version           show the version

Every command waits on the chip's own replies, not on fixed pauses, and gives up when the chip
stays silent for a second (longer while it erases).

The simulated chip (sim) runs inside this program on simulated time: a full read that takes a
minute and a half on a real line ends at once, and the times and rates shown are the simulated
line's. Its flash starts erased and lasts for the run.

Exit status:
  0  success
  1  usage error, or a file that cannot be read, decoded or written
  2  connect failure: the port cannot be opened or the boot loader does not answer
  3  a command failed or the chip refused it (checksum error, security bit, line lost)
  4  verify mismatch, or a blank check found a block that is not blank
With several ports the exit status is the highest of the boards'.
)";

namespace {

std::optional<int> Integer(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0,2", "1-3", "0,3-4": ascending, without repeats; nothing on a bad list.
std::optional<std::vector<int>> NumberList(std::string_view text, int low, int high) {
  std::vector<int> out;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    const std::size_t dash = item.find('-');
    std::optional<int> first = Integer(item.substr(0, dash));
    std::optional<int> last =
        dash == std::string_view::npos ? first : Integer(item.substr(dash + 1));
    if (!first || !last || *first < low || *last > high || *first > *last) return std::nullopt;
    for (int v = *first; v <= *last; ++v) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool IsCommand(std::string_view word) {
  static constexpr std::string_view kCommands[] = {
      "erase", "blank", "program", "verify", "read", "vector", "status00", "security", "run"};
  return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

}  // namespace

ParsedArguments ParseArguments(std::span<const std::string> args) {
  ParsedArguments result;
  Options& o = result.options;
  std::string& error = result.error;
  bool eraseFlag = false, noVerifyFlag = false, runFlag = false;

  for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // The value of an option that takes one, from "--opt=value" or the next argument.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      error = "option " + arg + " needs a value";
      return std::nullopt;
    };
    auto flag = [&](bool& target) {
      if (inlineValue) {
        error = "option " + arg + " takes no value";
        return;
      }
      target = true;
    };

    if (arg == "-h" || arg == "--help") {
      flag(o.help);
    } else if (arg == "--version") {
      flag(o.version);
    } else if (arg == "-p" || arg == "--port") {
      if (auto v = value()) {
        if (v->empty()) {
          error = "--port needs a device";
        } else if (std::find(o.ports.begin(), o.ports.end(), *v) != o.ports.end()) {
          error = "port " + *v + " given twice";
        } else {
          o.ports.push_back(*v);
        }
      }
    } else if (arg == "--xtal") {
      if (auto v = value()) {
        char* end = nullptr;
        const double mhz = std::strtod(v->c_str(), &end);
        if (v->empty() || end != v->c_str() + v->size() || !std::isfinite(mhz) || mhz < 0 ||
            mhz >= 256) {
          error = "--xtal: '" + *v + "' is not a frequency in MHz from 0 to 255";
        } else {
          o.osc = static_cast<int>(mhz);  // truncated toward zero, as the loader takes it
        }
      }
    } else if (arg == "--baud") {
      if (auto v = value()) {
        std::optional<int> rate = Integer(*v);
        if (!rate || *rate <= 0 || !Com32::AcceptedBaud(static_cast<unsigned>(*rate))) {
          error = "--baud: '" + *v + "' is not one of 110 300 600 1200 2400 4800 9600 19200 " +
                  "38400 57600 115200";
        } else {
          o.baud = static_cast<unsigned>(*rate);
        }
      }
    } else if (arg == "--reset-ms") {
      if (auto v = value()) {
        std::optional<int> ms = Integer(*v);
        if (!ms || *ms < 1 || *ms > 10000) {
          error = "--reset-ms: '" + *v + "' is not a number of milliseconds from 1 to 10000";
        } else {
          o.resetMs = static_cast<std::uint32_t>(*ms);
        }
      }
    } else if (arg == "--retries") {
      if (auto v = value()) {
        std::optional<int> n = Integer(*v);
        if (!n || *n < 0 || *n > 100) {
          error = "--retries: '" + *v + "' is not a number from 0 to 100";
        } else {
          o.retries = *n;
        }
      }
    } else if (arg == "--progress") {
      if (auto v = value()) {
        if (*v == "auto")
          o.progress = ProgressMode::kAuto;
        else if (*v == "bar")
          o.progress = ProgressMode::kBar;
        else if (*v == "plain")
          o.progress = ProgressMode::kPlain;
        else if (*v == "json")
          o.progress = ProgressMode::kJson;
        else if (*v == "none")
          o.progress = ProgressMode::kNone;
        else
          error = "--progress: '" + *v + "' is not auto, bar, plain, json or none";
      }
    } else if (arg == "--swap-lines") {
      flag(o.swapLines);
    } else if (arg == "--invert-dtr") {
      flag(o.invertDtr);
    } else if (arg == "--invert-rts") {
      flag(o.invertRts);
    } else if (arg == "--trace") {
      flag(o.trace);
    } else if (arg == "--erase") {
      flag(eraseFlag);
    } else if (arg == "--no-verify") {
      flag(noVerifyFlag);
    } else if (arg == "--run") {
      flag(runFlag);
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + args[i];
    } else if (IsCommand(arg)) {
      Step step;
      // The argument of a command: the next word unless it is an option. A file named like a
      // command is taken as the file.
      auto operand = [&](const char* what) -> std::optional<std::string> {
        if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
          return args[++i];
        }
        error = arg + " needs " + what;
        return std::nullopt;
      };
      if (arg == "erase" || arg == "blank") {
        step.kind = arg == "erase" ? StepKind::kErase : StepKind::kBlank;
        if (auto v = operand("a list of blocks (0-4) or all")) {
          if (*v == "all") {
            step.blocks = {0, 1, 2, 3, 4};
          } else if (*v == "chip" && step.kind == StepKind::kErase) {
            step.wholeChip = true;
          } else if (auto list = NumberList(*v, 0, 4)) {
            step.blocks = *list;
          } else {
            error = arg + ": '" + *v + "' is not a list of blocks 0 to 4 (e.g. 0,2 or 1-3)" +
                    (step.kind == StepKind::kErase ? ", all or chip" : " or all");
          }
        }
      } else if (arg == "program" || arg == "verify" || arg == "read") {
        step.kind = arg == "program"  ? StepKind::kProgram
                    : arg == "verify" ? StepKind::kVerify
                                      : StepKind::kRead;
        if (auto v = operand(arg == "read" ? "an output file" : "a HEX file")) step.path = *v;
      } else if (arg == "vector") {
        step.kind = StepKind::kVector;
      } else if (arg == "status00") {
        step.kind = StepKind::kStatus00;
      } else if (arg == "security") {
        step.kind = StepKind::kSecurityRead;
        if (i + 1 < args.size() && !args[i + 1].empty() &&
            (std::isdigit(static_cast<unsigned char>(args[i + 1][0])) != 0)) {
          if (auto list = NumberList(args[i + 1], 1, 3)) {
            step.kind = StepKind::kSecurityWrite;
            step.bits = *list;
            ++i;
          } else {
            error = "security: '" + args[i + 1] + "' is not a list of security bits 1 to 3";
          }
        }
      } else {
        step.kind = StepKind::kRun;
      }
      o.steps.push_back(step);
    } else {
      error = "unknown command '" + arg + "'";
    }
  }
  if (!error.empty() || o.help || o.version) return result;

  const bool programs = std::any_of(o.steps.begin(), o.steps.end(),
                                    [](const Step& s) { return s.kind == StepKind::kProgram; });
  if ((eraseFlag || noVerifyFlag || runFlag) && !programs) {
    error = std::string(eraseFlag      ? "--erase"
                        : noVerifyFlag ? "--no-verify"
                                       : "--run") +
            " applies to program, and no program command is given";
  } else if (o.steps.empty()) {
    error = "no command given";
  } else if (o.ports.empty()) {
    error = "no port given: use --port DEVICE (or --port sim for the simulated chip)";
  }
  o.eraseFirst = eraseFlag;
  o.verifyAfter = !noVerifyFlag;
  o.runAfter = runFlag;
  return result;
}

}  // namespace tarvisp::cli
