// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "chip/tarvisp_chip.h"
#include "chip/uart_rate.h"
#include "cli/commands.h"
#include "cli/production.h"
#include "cli/config.h"
#include "cli/reset_command.h"
#include "device/com32.h"
#include "device/line.h"
#include "device/port_discovery.h"
#include "ops/session.h"

namespace tarvisp::cli {
namespace {

// Turns the command line, together with a settings file and the environment, into an Options whose
// steps stand in the order typed, or into a line of error text. CLI11 does the parsing: option
// callbacks judge a value and store it, and a command's callback appends a step once its words are
// read. ParseArguments marks the words after --, parses, lets the settings apply, and then checks
// how options and commands fit together, the first complaint winning. Usage builds the help from
// the same option definitions and command table, so a new option shows up there by itself.
constexpr std::size_t kUsageWidth = 96;

// Put together at run time because the example device depends on the system and the network
// schemes on the build.
std::string PortHelp() {
#ifdef _WIN32
  std::string help = "the serial port, e.g. COM3";
#else
  std::string help = "the serial device, e.g. /dev/ttyUSB0";
#endif
  help += ", or sim for the built-in simulated chip (sim:2, sim:b ... name more of them)";
  // The schemes are described only where the build can open them; the --port callback refuses them
  // by the same test.
  if (NetworkPortsBuiltIn()) {
    help +=
        ", or a port on a serial server: rfc2217://HOST:PORT (RFC 2217) or socket://HOST:PORT "
        "(raw TCP, no modem lines)";
  }
  help +=
      ", or usb:VID:PID[:SERIAL] for the port of the USB adapter with that identity (hex ids as "
      "tarvisp-cli ports shows them; one that several adapters have is refused), or "
      "usb:VID:PID:* for a board on every match, in the order of their serial numbers";
  return help +
         ". Give it several times to program several boards at once, each on its own thread; a "
         "read then writes OUT-1.hex, OUT-2.hex ... in the order of the ports, and OUT must be a "
         "regular file or a new name";
}
// Help text starts at this column and wrapped lines are indented to it. With two blanks before a
// name and two after, names of up to 18 characters keep the column; a longer one pushes its own
// first line to the right.
constexpr std::size_t kUsageColumn = 22;
// --monitor-seconds up to a day.
constexpr double kMaxMonitorSeconds = 86400;  // where the help of a command or an option starts

// The text starts right behind the opening parenthesis, so that the usage does not begin with an
// empty line.
const char kIntro[] =
    R"(Usage: tarvisp-cli [OPTIONS] COMMAND [ARG...] [COMMAND [ARG...]...]
  or:  tarvisp-cli [OPTIONS] info FILE...

Programs the flash of a Tarvisp (80C51 family, 64 KB) through its boot loader on an RS-232 cable.
Commands run in the order given. The first one that needs the boot loader connects: it resets
the target into its boot loader (DTR, RTS, or --reset-command), syncs the baud rate with 'U' and
sends the crystal frequency; the commands after it go on over that connect while the loader
answers, and a command after run, monitor or probe connects again. The first command that fails
stops the run. Options may stand anywhere; after -- every word is a command or its operand, so
that a file may start with a dash.
)";

// Begins with a line break, which sets it off from the settings text before it in Usage. The time
// limits and exit codes are plain text here: a change to the constants behind them has to be
// repeated by hand.
const char kClosing[] =
    R"(
Every command waits on the chip's own replies, not on fixed pauses. The connect gives up when
the chip does not echo its 'U' within 2 s; once it has answered, a command gives up when the
chip falls silent for 5 s (12 s while it erases). A network port is allowed 2 s more. Answers
and dump lines may end in CR LF, LF, CR or LF CR, with blank lines around them; only the chip
family's words count. What the line spoils is sent or read again (--record-retries); a refusal
never is.

The simulated chip (sim) runs inside this program on simulated time: a full read that takes a
minute and a half on a real line ends at once, and the times and rates shown are the simulated
line's. Like a board, it keeps its flash, security bits, status byte and boot vector from run to
run: sim (the same chip as sim:1) in $XDG_STATE_HOME/tarvisp/sim-1.state (without XDG_STATE_HOME
~/.local/state/tarvisp/), sim:NAME in sim-NAME.state; erase chip starts it afresh. One program at
a time works on a chip: another that has it (the window, tarvisp-sim serving its file) is said.

Exit status:
  0  success
  1  usage error, or a file that cannot be read, decoded or written
  2  connect failure: the port cannot be found or opened, or the boot loader does not answer
  3  a command failed or the chip refused it (checksum error, security bit, line lost)
  4  verify mismatch, or a blank check found a block that is not blank
  5  monitor: the target did not print the --expect text within --monitor-seconds
With several ports the exit status is the highest of the boards'.
)";

// The whole MHz the oscillator record carries; nothing for text that is not a finite number or
// whose whole part the record cannot carry.
std::optional<int> CrystalMHz(std::string_view text) {
  // from_chars takes no leading blank or plus sign and ignores the locale, so the decimal sign is
  // a point on every system.
  double mhz = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mhz);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(mhz)) {
    // Besides text that is no number, this refuses a number with something behind it, such as
    // "18MHz", and "inf" or "nan", which from_chars itself accepts.
    return std::nullopt;
  }
  return ops::WholeMHz(mhz);
}

// The crystal in hertz, for the rate arithmetic; CrystalMHz has judged the text.
double CrystalHz(std::string_view text) {
  // The result of from_chars is not looked at, so call this only with text that CrystalMHz
  // accepted; text that does not parse would give 0 Hz.
  double mhz = 0;
  std::from_chars(text.data(), text.data() + text.size(), mhz);
  return mhz * 1e6;
}

// The accepted rates in the order of kBaudRates with one blank between them, for the help and for
// the refusal of --baud, so that both follow the table.
std::string BaudList() {
  std::string list;
  for (unsigned rate : kBaudRates) list += (list.empty() ? "" : " ") + std::to_string(rate);
  return list;
}

// After "--" a word that starts with '-' is an operand or a command, never an option: it reaches
// CLI11 behind this mark, which the commands take off again. A word that starts with the mark
// itself gets one more, so that every word comes back as it was given.
constexpr char kNoOption = '\x01';

// Takes off one mark and no more: a word that came with a mark of its own was given a second, and
// gets its first form back. The empty word is tested first because front() needs a character.
std::string Unmarked(std::string word) {
  if (!word.empty() && word.front() == kNoOption) word.erase(0, 1);
  return word;
}

// An error that CLI11 reports as "OPTION: TEXT".
[[noreturn]] void Refuse(const std::string& option, const std::string& value,
                         const std::string& text) {
  // Leaves by exception, so a callback may use the value right after its check, as --xtal does
  // with *mhz. ParseArguments catches it and returns the text as the error.
  throw CLI::ValidationError(option, "'" + value + "' " + text);
}

#ifdef _WIN32
// Used here for the help text alone; it has to name the shell that really runs the command.
constexpr char kResetShell[] = "cmd.exe";
#else
constexpr char kResetShell[] = "/bin/sh";
#endif

// The two step lengths come from the constants of ops, but "1 to 10000" is written out, here and
// in the refusal of --reset-ms: both must change along with kMinStepMs and kMaxStepMs.
std::string ResetHelp() {
  const std::string shortSteps = std::to_string(ops::kShortStepMs) + " ms";
  const std::string described = std::to_string(ops::kDescribedStepMs) + " ms";
  return "length of each modem-line step of the connect and of run, 1 to 10000. Without it a "
         "connect resets with " +
         shortSteps + " steps and, when the board does not answer, with " + described +
         " steps; run takes " + described + " steps";
}

// Program's switches as they were set, kept apart from Options until ParseArguments has checked
// them against the commands. There noVerify turns round: Options carries verifyAfter.
struct ProgramFlags {
  bool erase = false;
  bool noVerify = false;
  bool run = false;
};

// Names are matched exactly, so "JSON" is refused. A mode added here also needs its name in the
// refusal and the help of --progress, which list them as text.
constexpr std::pair<std::string_view, ProgressMode> kProgressModes[] = {
    {"auto", ProgressMode::kAuto},
    {"bar", ProgressMode::kBar},
    {"plain", ProgressMode::kPlain},
    {"json", ProgressMode::kJson},
    {"none", ProgressMode::kNone}};

// The options, with their help; the commands come from the table.
void DefineOptions(CLI::App& app, Options& o, ProgramFlags& f) {
  app.set_help_flag();  // ours below, listed with the rest
  app.allow_extras();   // reported by ParseArguments, which names the word
  // On Windows too, "/dir/fw.hex" is a file and "/p" no option: the same words on every system.
  app.allow_windows_style_options(false);
  // An option given twice counts with its last value: --baud 9600 --baud 19200 means 19200. The
  // --port and --range options set TakeAll for themselves further down.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option_function<std::vector<std::string>>(
         "-p,--port",
         [&o](const std::vector<std::string>& ports) {
           // Each port is judged before it is stored, and the order given is kept, since the
           // boards and a read's numbered files follow it.
           for (const std::string& port : ports) {
             // An empty device is refused at once; an unset shell variable in quotes, as in --port
             // "", ends up here.
             if (port.empty()) throw CLI::ValidationError("--port needs a device");
             // A scheme we do not speak (tcp://, an upper-case SOCKET://) is no device path.
             if (!IsNetworkPort(port) && port.find("://") != std::string::npos) {
               Refuse("--port", port,
                      "is no kind of port this program knows: network ports are "
                      "rfc2217://HOST:PORT and socket://HOST:PORT");
             }
             // The pattern parsed here is thrown away: the parse only serves to find a mistake
             // early. o.ports keeps the word as typed.
             if (IsUsbPattern(port)) {
               UsbPattern pattern;
               if (std::string why; !ParseUsbPattern(port, pattern, &why)) {
                 Refuse("--port", port, "is no USB identity: " + why);
               }
             } else if (port.size() >= kUsbPrefix.size() &&
                        std::equal(kUsbPrefix.begin(), kUsbPrefix.end(), port.begin(),
                                   [](char a, char b) { return a == std::tolower(b); })) {
               // Reached when the word is no usb: pattern as it stands but its first characters
               // match the prefix once put in lower case, as in USB:0403:6001. Without this it
               // would pass as a device path.
               Refuse("--port", port, "is no USB identity: write usb: in lower case");
             }
             if (IsNetworkPort(port)) {
               // Refused here rather than by the connect, which would call it a board's fault.
               if (!NetworkPortsBuiltIn()) {
                 Refuse("--port", port, "names a network port, and this build has none");
               }
               // As with USB patterns, only the form is checked here; nothing is opened while the
               // arguments are read.
               if (std::string why; !ParseNetworkPort(port, &why)) {
                 Refuse("--port", port, "is malformed: " + why);
               }
             }
             // A repeated port would put two boards, each on a thread of its own, on one line. The
             // words are compared as they were typed.
             if (std::find(o.ports.begin(), o.ports.end(), port) != o.ports.end()) {
               throw CLI::ValidationError("port " + port + " given twice");
             }
             o.ports.push_back(port);
           }
         },
         PortHelp())
      ->type_name("DEVICE")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option_function<std::string>(
         "--xtal",
         [&o](const std::string& v) {
           // One text gives two values. For 18.432, CrystalMHz yields 18 for the record sent to
           // the chip, and CrystalHz yields 18432000 for the rate arithmetic, which would be off
           // if it used the whole MHz.
           const std::optional<int> mhz = CrystalMHz(v);
           if (!mhz) {
             Refuse("--xtal", v,
                    "is not a crystal frequency in MHz whose whole part is " +
                        std::to_string(chip::kMinCrystalMHz) + " to " +
                        std::to_string(chip::kMaxCrystalMHz));
           }
           o.osc = *mhz;
           o.xtalHz = CrystalHz(v);
         },
         "the target's crystal in MHz; its whole part (" + std::to_string(chip::kMinCrystalMHz) +
             "-" + std::to_string(chip::kMaxCrystalMHz) +
             ") is sent (default 18); the rates its UART makes (--baud) follow it as given")
      ->type_name("MHZ");
  app.add_option_function<std::string>(
         "--baud",
         [&o](const std::string& v) {
           // Auto is only noted here, because --xtal may stand later on the line; ParseArguments
           // picks the rate once everything is read.
           o.baudAuto = v == "auto";
           if (o.baudAuto) return;
           const std::optional<int> rate = Integer(v);
           // The sign is tested before the cast: a negative number made unsigned would turn into a
           // huge rate.
           if (!rate || *rate <= 0 || !Com32::AcceptedBaud(static_cast<unsigned>(*rate))) {
             Refuse("--baud", v, "is not auto or one of " + BaudList());
           }
           o.baud = static_cast<unsigned>(*rate);
         },
         "line rate (default 19200): " + BaudList() +
             "; the boot loader measures it from the 'U' of the connect and divides its crystal "
             "to match (rate = f / (32 x N)). auto: the fastest rate above 19200 that --xtal "
             "makes within 2 %, else 19200")
      ->type_name("RATE");
  app.add_option_function<std::string>(
         kResetMsOption,
         [&o](const std::string& v) {
           const std::optional<int> ms = Integer(v);
           // The limits are cast to int so that the comparison stays signed; otherwise -1 would
           // count as a very large number and be refused only by the upper limit.
           if (!ms || *ms < static_cast<int>(ops::kMinStepMs) || *ms > static_cast<int>(ops::kMaxStepMs)) {
             Refuse(kResetMsOption, v, "is not a number of milliseconds from 1 to 10000");
           }
           o.resetMs = static_cast<std::uint32_t>(*ms);
         },
         ResetHelp())
      ->type_name("MS");
  app.add_option_function<std::string>(
         "--reset-command",
         [&o](const std::string& v) {
           // An empty command is a usage error here, so that o.resetCommand, once set, holds
           // something to run.
           if (v.empty()) throw CLI::ValidationError("--reset-command needs a command");
           o.resetCommand = v;
         },
         "reset the board by running CMD through " + std::string(kResetShell) +
             " instead of the modem-line steps (a relay, a GPIO, a hub port switched off and "
             "on): before the connect with TARVISP_RESET=boot, for run with TARVISP_RESET=run, "
             "and TARVISP_PORT set to the port. It reads nothing, what it prints goes to "
             "stderr, and it must exit 0 within --reset-timeout; the modem lines stay as the "
             "port's open leaves them (RESET released)")
      ->type_name("CMD");
  app.add_option_function<std::string>(
         "--reset-timeout",
         [&o](const std::string& v) {
           double seconds = 0;
           const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
           // All of the text must be one finite number, so "5s" and "inf" are refused, and so are
           // 0 and anything below it; 0.5 passes.
           if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(seconds) ||
               seconds <= 0 || seconds > kMaxResetSeconds) {
             Refuse("--reset-timeout", v,
                    "is not a number of seconds above 0, up to " +
                        std::to_string(static_cast<int>(kMaxResetSeconds)));
           }
           o.resetTimeout = seconds;
         },
         "--reset-command: seconds it may take (default " +
             std::to_string(static_cast<int>(kDefaultResetSeconds)) +
             ", fractions allowed); then it is killed with what it started, a connect failure")
      ->type_name("S");
  // This flag and the three after it are stored straight in Options; ResetConflict later checks
  // noReset against the other reset options.
  app.add_flag("--no-reset", o.noReset,
               "reset nothing: the modem lines stay as the port's open leaves them (RESET "
               "released), for a board put into its boot loader by hand; run then fails");
  app.add_flag(kSwapLinesOption, o.swapLines,
               "the cable drives RESET from RTS and the boot select from DTR");
  app.add_flag(kInvertDtrOption, o.invertDtr,
               "the cable inverts the port's DTR line, whichever input it drives");
  app.add_flag(kInvertRtsOption, o.invertRts,
               "the cable inverts the port's RTS line, whichever input it drives");
  app.add_option_function<std::string>(
         "--retries",
         [&o](const std::string& v) {
           const std::optional<int> n = Integer(v);
           // Counts the attempts after the first: 0 means one connect and no more, 1 means two at
           // most.
           if (!n || *n < 0 || *n > 100) Refuse("--retries", v, "is not a number from 0 to 100");
           o.retries = *n;
         },
         "connect attempts after a failed one (default 1)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--record-retries",
         [&o](const std::string& v) {
           const std::optional<int> n = Integer(v);
           // 0 is allowed and means that a spoiled record is not sent again.
           if (!n || *n < 0 || *n > ops::kMaxRecordRetries) {
             Refuse("--record-retries", v,
                    "is not a number from 0 to " + std::to_string(ops::kMaxRecordRetries));
           }
           o.recordRetries = *n;
         },
         "times a record whose reply the line spoiled (an X, a garbled echo or answer) is sent "
         "again, and a damaged dump line read again (default 3; a refusal never is)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--record-bytes",
         [&o](const std::string& v) {
           // Kept besides the value, since an empty recordBytes cannot tell whether "file" was
           // asked for. ParseArguments needs to know when --no-verify makes it choose the file's
           // own records.
           o.recordBytesGiven = true;
           if (v == "file") {
             // Empty stands for the file's own records, a number for data cut anew; the default
             // set in Options has to be cleared for that.
             o.recordBytes.reset();
             return;
           }
           const std::optional<int> n = Integer(v);
           // Both limits are cast to int, so a negative number is compared as such and refused.
           if (!n || *n < static_cast<int>(ops::kMinRecordBytes) ||
               *n > static_cast<int>(ops::kMaxRecordBytes)) {
             Refuse("--record-bytes", v,
                    "is not file or a number from " + std::to_string(ops::kMinRecordBytes) +
                        " to " + std::to_string(ops::kMaxRecordBytes));
           }
           o.recordBytes = static_cast<std::size_t>(*n);
         },
         "program: data bytes a record carries, " + std::to_string(ops::kMinRecordBytes) + " to " +
             std::to_string(ops::kMaxRecordBytes) + " (default " +
             std::to_string(ops::kDefaultRecordBytes) +
             "): the file's data re-cut into records that never cross a 128-byte page; file: the "
             "file's own records. A chip that answers X to a longer record gets " +
             std::to_string(ops::kFallbackRecordBytes) +
             "-byte records from there on. With --no-verify the file's own records unless this "
             "is given")
      ->type_name("N");
  // This flag, --no-verify and --run go to ProgramFlags, since ParseArguments must still find out
  // whether the command line or a setting turned them on.
  app.add_flag("--erase", f.erase, "program: erase first the blocks the file touches");
  app.add_flag("--no-verify", f.noVerify, "program: skip the verify that follows");
  app.add_flag("--run", f.run,
               "program: restart the target into its program at the end (not on a line without "
               "modem lines)");
  app.add_flag("--whole", o.whole,
               "verify, and program's verify: compare the whole flash, so that every byte the "
               "file does not set must read FF too (by default only the bytes the file sets are "
               "compared, and windows it does not touch are not read)");
  app.add_option_function<std::vector<std::string>>(
         "--range",
         [&o, &app](const std::vector<std::string>& values) {
           // The option runs its callback as soon as it is read, so the last value is the one just
           // given.
           const std::string& v = values.back();
           const std::optional<AddressRange> range = ParseRange(v);
           if (!range) {
             Refuse("--range", v,
                    "is not a range inside 0000H-FFFFH: START:LENGTH (F000:16) or FIRST-LAST "
                    "(F000-F00F), addresses hexadecimal, the length decimal and above 0");
           }
           // It belongs to the command whose words are being read: one that has begun and
           // whose step is not made yet.
           std::size_t begun = 0;
           for (const CLI::App* sub : app.get_subcommands({})) begun += sub->count();
           // Begun commands and finished steps differ by one while a command's words are being
           // read. In "read a.hex --range F000:16" read has begun and has no step yet, 1 against
           // 0, and the range is accepted; with --range first it is 0 against 0 and refused.
           if (begun == o.steps.size()) {
             throw CLI::ValidationError("--range " + v +
                                        " must follow the read or verify it limits");
           }
           // The command's callback takes the range away when it makes its step, so one still
           // waiting here belongs to the same command.
           if (o.pendingRange) {
             throw CLI::ValidationError("--range given twice for one command");
           }
           o.pendingRange = range;
         },
         "read and verify: only the bytes of R, START:LENGTH (F000:16) or FIRST-LAST "
         "(F000-F00F); addresses are hexadecimal (F000, 0xF000, F000H), the length decimal. "
         "read writes those bytes alone, at their addresses. It limits the command it follows")
      ->type_name("R")
      ->trigger_on_parse()
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option_function<std::string>(
         "--monitor-baud",
         [&o](const std::string& v) {
           const std::optional<int> rate = Integer(v);
           // Compared only with 0, not with the table of --baud: the target's own program may use
           // another rate, and the port decides whether it can.
           if (!rate || *rate <= 0) Refuse("--monitor-baud", v, "is not a baud rate");
           o.monitorBaud = static_cast<unsigned>(*rate);
         },
         "monitor: the rate of the target's program (default " +
             std::to_string(ops::kDefaultMonitorBaud) +
             "); any rate the port accepts, not only those of --baud")
      ->type_name("RATE");
  app.add_option_function<std::string>(
         "--expect",
         [&o](const std::string& v) {
           // Board::Monitor reads an empty text as nothing to wait for, so an empty --expect would
           // drop the test without a word.
           if (v.empty()) throw CLI::ValidationError("--expect needs a text to wait for");
           o.expect = v;
         },
         "monitor: end with exit 0 as soon as the target has printed TEXT (on every board); "
         "exit 5 when it has not within --monitor-seconds")
      ->type_name("TEXT");
  app.add_option_function<std::string>(
         "--monitor-seconds",
         [&o](const std::string& v) {
           double seconds = 0;
           const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
           // The same check as for --reset-timeout, with a day as the limit: 0.5 and 86400 pass;
           // 0, "nan" and 86401 do not. The limit also keeps the later conversion to microseconds
           // well inside 64 bits.
           if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(seconds) ||
               seconds <= 0 || seconds > kMaxMonitorSeconds) {
             Refuse("--monitor-seconds", v,
                    "is not a number of seconds above 0, up to " +
                        std::to_string(static_cast<int>(kMaxMonitorSeconds)));
           }
           o.monitorSeconds = seconds;
         },
         "monitor: end after N seconds (fractions allowed)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--monitor-log",
         [&o](const std::string& v) {
           // MonitorDesk takes an empty path for no log at all, so an empty name has to be stopped
           // here.
           if (v.empty()) throw CLI::ValidationError("--monitor-log needs a file");
           o.monitorLog = v;
         },
         "monitor: keep a copy of what it shows in FILE, made anew when the monitor starts. As "
         "for read's OUT, a link another user made in a directory everyone writes into is "
         "refused and a named pipe needs its reader; FILE may not be a file the run reads or "
         "writes, nor its port")
      ->type_name("FILE");
  // Usage prints the options in the order they are defined, so the place of this call puts the
  // production options between --monitor-log and --trace.
  DefineProductionOptions(app, o);
  app.add_flag("--trace", o.trace,
               "print every character sent and received and every modem-line change, with its "
               "time, and which reset reached the board, on stderr");
  app.add_option_function<std::string>(
         "--progress",
         [&o](const std::string& v) {
           const auto* mode = std::find_if(std::begin(kProgressModes), std::end(kProgressModes),
                                           [&](const auto& m) { return m.first == v; });
           // find_if gives the end of the table for an unknown name, and that must not be read
           // through mode->second.
           if (mode == std::end(kProgressModes)) {
             Refuse("--progress", v, "is not auto, bar, plain, json or none");
           }
           o.progress = mode->second;
         },
         "auto (a bar when stderr is a terminal, plain lines when not), bar, plain, json (one "
         "JSON object a line, for other programs) or none")
      ->type_name("MODE");
  app.add_option_function<std::string>(
         "--format",
         [&o](const std::string& v) {
           o.format = ParseFormat(v);
           // The optional is stored first and tested after; when it is empty, Refuse throws and
           // the parse ends in an error.
           if (!o.format) Refuse("--format", v, "is not hex, srec or bin");
         },
         "hex, srec or bin: the format of every file program, verify and info read and of "
         "read's OUT. Without it a file named FILE@ADDR or *.bin is binary, any other is Intel "
         "HEX or S-records by its content, and read writes by OUT's name")
      ->type_name("FORMAT");
  app.add_flag("-h,--help", o.help, "show this text");
  app.add_flag("--version", o.version, "show the version");
  for (CLI::Option* option : app.get_options()) {
    // An option that takes no value is a flag, and CLI11 would let "--erase=false" set one. With
    // the override off it raises the ArgumentMismatch that Explain puts into words. The loop must
    // stay behind the last option defined here, or a later flag is missed.
    if (option->get_items_expected_max() == 0) option->disable_flag_override();
  }
}

// Each command of the table as a subcommand that appends its step when its operand is read.
// Subcommands may repeat and take turns ("read a verify f read b"): each occurrence runs its
// callback at once, in the order given.
void DefineCommands(CLI::App& app, Options& o) {
  // The steps and callbacks keep references into this table, so Commands() has to return one that
  // outlives the parse and the run, not a temporary.
  for (const Command& command : Commands()) {
    CLI::App* sub = app.add_subcommand(std::string(command.name));
    sub->fallthrough();  // options may stand anywhere
    // Runs the callback at the end of each occurrence instead of after the whole line. The order
    // of o.steps and the test of --range, which counts finished steps, both depend on it.
    sub->immediate_callback();
    CLI::Option* operand = nullptr;
    if (command.operand != Operand::kNone) {
      // Named after the command, so that a missing one can be told apart.
      operand = sub->add_option(std::string(command.name));
    }
    CLI::Option* more = nullptr;
    if (command.operand == Operand::kFiles) {
      // The first word whatever it is, as for kRequired; then every word that names no command.
      operand->required();
      // Takes any number of further words, none included. It is apart from the first operand
      // because only these words are tested against the command names.
      more = sub->add_option("more")->expected(0, -1)->allow_extra_args();
      more->check(CLI::Validator(
          [](std::string& word) {
            // Only an exact name counts. After a first file, "b.hex run" gives one more file and
            // then the command run; a later file that is itself called run can be written ./run.
            const auto named = [&](const Command& c) { return c.name == word; };
            return std::any_of(Commands().begin(), Commands().end(), named) ? "a command" : "";
          },
          ""));
      // Makes CLI11 apply the check before it hands a word to an operand. A word that fails is
      // then left for the next command instead of ending the parse with an error.
      sub->validate_positionals();
    } else if (command.operand == Operand::kRequired) {
      // CLI11 hands over the next word even if it is the name of a command: "read verify" reads
      // into a file called verify.
      operand->required();
    } else if (command.operand == Operand::kNumbers) {
      operand->check(CLI::Validator(
          [](std::string& word) {
            // Looks at the first character only, which is enough to tell a list from a command's
            // name; command.read judges the rest. The operand is optional, so a word that fails
            // here leaves the command without one.
            return !word.empty() && word[0] >= '0' && word[0] <= '9' ? "" : "not a number list";
          },
          ""));
      sub->validate_positionals();  // any other word is the next command
    }
    // Runs once for each occurrence. The operand pointers are copied because the local variables
    // are gone by then; CLI11's app owns the options they point to.
    sub->callback([&o, &command, operand, more] {
      Step step;
      step.kind = command.kind;
      step.command = &command;
      std::vector<std::string> words;
      if (operand != nullptr && operand->count() > 0) {
        // The mark comes off here, before the command sees the word: after --, the file -a.hex
        // travelled as the mark and -a.hex.
        words.push_back(Unmarked(operand->as<std::string>()));
      }
      if (more != nullptr && more->count() > 0) {
        for (const std::string& w : more->as<std::vector<std::string>>()) {
          words.push_back(Unmarked(w));
        }
      }
      // A command without an operand still gets one call of read, with an empty word, so that its
      // reader can fill in the step or say what is missing.
      if (words.empty()) words.emplace_back();
      for (const std::string& word : words) {
        // The words of one command go one after another into the same step; the first error ends
        // the parse, and the step is not appended.
        if (std::string error = command.read(word, step); !error.empty()) {
          throw CLI::ValidationError(error);
        }
      }
      // Checked only now, when the command is complete, because --range may stand before or after
      // its operand.
      if (o.pendingRange && step.kind != StepKind::kRead && step.kind != StepKind::kVerify) {
        throw CLI::ValidationError("--range applies to read and verify, not to " +
                                   std::string(command.name));
      }
      // Moves the range into this step and leaves none behind, so the next command starts
      // unlimited and may have a range of its own.
      step.range = std::exchange(o.pendingRange, std::nullopt);
      o.steps.push_back(std::move(step));
    });
  }
}

// CLI11's own errors in the words of this program.
std::string Explain(const CLI::Error& e, const CLI::App& app, std::span<const std::string> args) {
  // Text that none of the cases below replaces is returned as CLI11 gave it; the messages made by
  // Refuse come out this way.
  const std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // The command whose operand is missing is the one parsed last without it.
    for (const Command& command : Commands()) {
      const CLI::App* sub = app.get_subcommand(std::string(command.name));
      const CLI::Option* operand = sub->get_option_no_throw(std::string(command.name));
      // Commands with an optional operand are passed over by get_required(), so a lone command of
      // that kind is not blamed for another's missing word.
      if (sub->parsed() && operand != nullptr && operand->get_required() && operand->count() == 0) {
        return std::string(command.name) + " needs " + std::string(command.needs);
      }
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const std::string flagOverride = " was given a disallowed flag override";
    // The size test makes sure that a name is left in front of the ending. "erase was given a
    // disallowed flag override" becomes "option --erase takes no value", and a name of one letter
    // gets a single dash.
    if (what.size() > flagOverride.size() && what.ends_with(flagOverride)) {
      const std::string name = what.substr(0, what.size() - flagOverride.size());
      return "option " + std::string(name.size() == 1 ? "-" : "--") + name + " takes no value";
    }
    // A value is missing only at the end of the line.
    if (!args.empty()) return "option " + args.back() + " needs a value";
  }
  return what;
}

// `ports` lists the ports and touches none: it stands alone.
std::string CheckPortListing(const Options& o) {
  const bool lists = std::any_of(o.steps.begin(), o.steps.end(),
                                 [](const Step& s) { return s.kind == StepKind::kPorts; });
  if (!lists) return "";
  // Counts steps rather than other commands, so "ports ports" is refused as well.
  if (o.steps.size() > 1) return "ports lists the serial ports and stands alone, without commands";
  if (!o.ports.empty()) return "ports lists every serial port and takes no --port";
  return "";
}

// info reads files and needs no port: it stands alone, so that no board runs it.
std::string InfoAlone(const std::vector<Step>& steps) {
  const auto infos = std::count_if(steps.begin(), steps.end(),
                                   [](const Step& s) { return s.kind == StepKind::kInfo; });
  // Either no step is info or all are: "info a.hex info b.hex" passes, info beside a read does
  // not. An empty list passes too and is reported by the caller. The cast is there because
  // count_if returns a signed number.
  if (infos == 0 || infos == static_cast<std::ptrdiff_t>(steps.size())) return "";
  return "info reads files without a port and stands alone: give it a command line of its own";
}

// --whole applies to the commands that compare flash.
std::string ScopeError(const Options& o, bool noVerify, bool wholeAsked) {
  const auto any = [&o](StepKind kind) {
    return std::any_of(o.steps.begin(), o.steps.end(),
                       [kind](const Step& s) { return s.kind == kind; });
  };
  // Program counts as a verify unless --no-verify took that away, so --whole with program
  // --no-verify is refused.
  const bool verifies = any(StepKind::kVerify) || (any(StepKind::kProgram) && !noVerify);
  // Only a --whole typed on the command line is a mistake; one from a setting just waits for a run
  // that compares.
  if (o.whole && wholeAsked && !verifies) {
    return "--whole applies to verify and to program's verify, and neither is given";
  }
  return "";
}

// The reset options that exclude each other or apply to nothing: the usage error, or "".
std::string ResetConflict(const Options& o) {
  // The end of a sentence as well as a flag: it completes "which ..." in the two messages below,
  // and null means that the modem-line steps stay in use.
  const char* replaced = o.resetCommand ? "--reset-command replaces"
                         : o.noReset    ? "--no-reset leaves alone"
                                        : nullptr;
  if (o.resetCommand && o.noReset) return "--reset-command and --no-reset exclude each other";
  // Has to come before the return for a null `replaced`, since a timeout without a command is
  // wrong with or without --no-reset.
  if (o.resetTimeout && !o.resetCommand) {
    return "--reset-timeout applies to --reset-command, and none is given";
  }
  if (replaced == nullptr) return "";
  if (o.resetMs) return std::string("--reset-ms sets the modem-line steps, which ") + replaced;
  if (std::any_of(o.steps.begin(), o.steps.end(),
                  [](const Step& s) { return s.kind == StepKind::kProbe; })) {
    return std::string("probe tries the modem-line resets, which ") + replaced;
  }
  return "";
}

}  // namespace

// The whole text must be a decimal number that fits an int: "12x", "+5", "" and 99999999999 all
// give nothing. A minus sign is accepted, so callers that want no negative number test for it
// themselves.
std::optional<int> Integer(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ParsedArguments ParseArguments(std::span<const std::string> args) {
  // No variables are passed on, so the result does not depend on the environment through them.
  return ParseArguments(args, {});
}

ParsedArguments ParseArguments(std::span<const std::string> args, const Variables& variables) {
  ParsedArguments result;
  // The callbacks write straight into the result, so after a failure its options may be half
  // filled: look at error before using them.
  Options& o = result.options;
  // CLI11 keeps references to this and to o, so both must live as long as app is used.
  ProgramFlags flags;
  CLI::App app;
  DefineOptions(app, o, flags);
  Settings settings(variables);
  settings.Attach(app, o.showConfig);
  DefineCommands(app, o);
  // "--" ends the options.
  std::vector<std::string> words;
  bool options = true;
  for (const std::string& arg : args) {
    // Only the first -- is dropped. A second one starts with a dash like any other word by then,
    // and is marked and kept as an operand.
    if (options && arg == "--") {
      options = false;
    } else if (!arg.empty() && (arg.front() == kNoOption || (!options && arg.front() == '-'))) {
      // A word that already starts with the mark gets another even before --, because Unmarked
      // will take one off in any case.
      words.push_back(kNoOption + arg);
    } else if (options && arg.starts_with("--") && arg.size() > 3 &&
               arg.find('=') == arg.size() - 1) {
      // CLI11 reads "--xtal=" as "--xtal" and would take the next word as its value.
      result.error = "option " + arg.substr(0, arg.size() - 1) + " needs a value";
      // The test asks that the first = is also the last character: --xtal= stops here, while
      // --expect=a= goes through with the value "a=".
      return result;
    } else {
      words.push_back(arg);
    }
  }
  try {
    std::vector<std::string> reversed(words.rbegin(), words.rend());  // as CLI11 takes them
    app.parse(reversed);
  } catch (const CLI::Error& e) {
    // Explain gets the arguments as typed, not the marked words, since it may quote the last one.
    result.error = Explain(e, app, args);
    return result;
  }
  if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
    const std::string& word = extras.front();
    // Only the first leftover word is named. A lone "-" counts as a command, and so does a word
    // after --: it starts with the mark, not with a dash, and is shown without it.
    result.error = word.size() > 1 && word[0] == '-' ? "unknown option " + word
                                                     : "unknown command '" + Unmarked(word) + "'";
    return result;
  }
  // Comes before the settings and all checks, so a faulty setting or a missing command does not
  // keep anyone from the help.
  if (o.help || o.version) return result;
  // The settings come in after the command line is parsed and before the checks, which therefore
  // judge the options with both in them.
  if (std::string why = settings.Apply(app); !why.empty()) {
    result.error = why;
    return result;
  }
  // Also ahead of the checks: the configuration can be shown without a command or a port.
  if (o.showConfig) {
    result.shownConfig = settings.Shown(app);
    return result;
  }
  // A setting that applies to a command waits for that command; the command line's is a mistake.
  const auto asked = [&](const char* option) { return settings.FromCommandLine(option + 2); };
  // What was typed, for the error messages only. The values for the run come from flags further
  // down, settings included.
  const ProgramFlags given{.erase = flags.erase && asked("--erase"),
                           .noVerify = flags.noVerify && asked("--no-verify"),
                           .run = flags.run && asked("--run")};

  const bool programs = std::any_of(o.steps.begin(), o.steps.end(),
                                    [](const Step& s) { return s.kind == StepKind::kProgram; });
  std::string& error = result.error;
  const bool monitors = std::any_of(o.steps.begin(), o.steps.end(),
                                    [](const Step& s) { return s.kind == StepKind::kMonitor; });
  // Picks the first monitor option that was typed, to name it in the message. The rate has no
  // empty state, so it counts when it differs from the default.
  const char* monitorOption = o.expect && asked("--expect")                    ? "--expect"
                              : o.monitorSeconds && asked("--monitor-seconds") ? "--monitor-seconds"
                              : !o.monitorLog.empty() && asked("--monitor-log") ? "--monitor-log"
                              : o.monitorBaud != ops::kDefaultMonitorBaud && asked("--monitor-baud")
                                  ? "--monitor-baud"
                                  : nullptr;
  // From here on one chain decides, and its order settles which of several mistakes is reported.
  // Each branch that follows may rely on the earlier ones having found nothing.
  if ((given.erase || given.noVerify || given.run) && !programs) {
    error = std::string(given.erase      ? "--erase"
                        : given.noVerify ? "--no-verify"
                                         : "--run") +
            " applies to program, and no program command is given";
  } else if (o.recordBytesGiven && !programs && asked("--record-bytes")) {
    error = "--record-bytes applies to program, and no program command is given";
  } else if (const std::string scope = ScopeError(o, flags.noVerify, asked("--whole"));
             !scope.empty()) {
    error = scope;
  } else if (const std::string conflict = ResetConflict(o); !conflict.empty()) {
    error = conflict;
  } else if (monitorOption != nullptr && !monitors) {
    error = std::string(monitorOption) + " applies to monitor, and no monitor command is given";
  } else if (const std::string why = CheckPortListing(o); !why.empty()) {
    error = why;
  } else if (o.steps.empty()) {
    // Has to stay ahead of the port test, which calls o.steps.front() and needs at least one step.
    error = "no command given";
  } else if (const std::string production = CheckProductionOptions(o, asked);
             !production.empty()) {
    error = production;
  } else if (const std::string alone = InfoAlone(o.steps); !alone.empty()) {
    error = alone;
  } else if (o.ports.empty() && o.steps.front().kind != StepKind::kPorts &&
             o.steps.front().kind != StepKind::kInfo) {
    // Looking at the first step is enough: by now ports is known to stand alone, and info has
    // nothing but other info steps beside it.
    error = "no port given: use --port DEVICE (or --port sim for the simulated chip)";
  }
  // What a settings file or the environment set for program waits for a run that programs: a
  // serial number is neither taken nor written in this one.
  if (!programs) {
    o.serial.reset();
    o.serialStart.reset();
    o.serialFile.clear();
    // Patches stay for a run that only verifies, while the serial number goes whenever nothing is
    // programmed. CheckProductionOptions has already run and saw them all.
    if (std::none_of(o.steps.begin(), o.steps.end(),
                     [](const Step& s) { return s.kind == StepKind::kVerify; })) {
      o.patches.clear();
    }
  }
  // Taken from flags and not from `given`, so that a switch turned on by a setting takes effect
  // too.
  o.eraseFirst = flags.erase;
  o.verifyAfter = !flags.noVerify;
  o.runAfter = flags.run;
  // Without a verify a loader that programs longer records wrongly, and says nothing, would
  // go unnoticed: the file's own records then, unless asked.
  if (!o.verifyAfter && !o.recordBytesGiven) o.recordBytes.reset();
  if (error.empty() && o.baudAuto) {
    // Written as a negated "inside the range", so that a value that compares false with
    // everything, a NaN, is refused as well.
    if (!(o.xtalHz >= chip::kMinAutoCrystalHz && o.xtalHz <= chip::kMaxAutoCrystalHz)) {
      char range[64];
      // %g leaves out trailing zeros, so a whole limit is shown as 4 and not as 4.000000.
      std::snprintf(range, sizeof range, "%g to %g MHz", chip::kMinAutoCrystalHz / 1e6,
                    chip::kMaxAutoCrystalHz / 1e6);
      error = "--baud auto: the crystal must be " + std::string(range) + " (--xtal)";
    } else {
      // Replaces whatever o.baud held, so the code that opens the line finds a plain number and
      // need not know about auto.
      o.baud = chip::AutoRate(o.xtalHz, kBaudRates);
    }
  }
  return result;
}

namespace {

// "  NAME" and its help from the column on, wrapped at the usage's width between words. A help
// that fits is kept as written, blanks and all.
std::string UsageEntry(std::string_view name, std::string_view text) {
  std::string out = "  " + std::string(name);
  // Two blanks at least: help2man takes one as part of the name.
  out.resize(std::max(out.size() + 2, kUsageColumn), ' ');
  // Counts the padded name with the text: behind a name that keeps the column, 22 + 74 = 96 still
  // fits on one line.
  if (out.size() + text.size() <= kUsageWidth) return out + std::string(text) + '\n';
  std::size_t lineStart = 0;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    // What is on the current line, a blank and the word must stay within the width. A word too
    // long for any line is not cut: it gets a new line and runs over.
    if (out.size() - lineStart + 1 + word.size() > kUsageWidth) {
      out += '\n';
      // Taken after the line break and before the indent, so the indent counts towards the line's
      // width.
      lineStart = out.size();
      out.append(kUsageColumn, ' ');
    } else if (out.size() - lineStart > kUsageColumn) {
      // A line that holds just the name or the indent ends at the column already, so its first
      // word gets no blank.
      out += ' ';
    }
    out += word;
  }
  return out + '\n';
}

}  // namespace

std::string Usage() {
  // Never filled by a parse: o and flags exist because DefineOptions binds its callbacks and
  // switches to them.
  Options o;
  ProgramFlags flags;
  CLI::App app;
  DefineOptions(app, o, flags);
  Settings settings({});
  // Called as in ParseArguments, so that the help is made from an app set up in the same way.
  settings.Attach(app, o.showConfig);
  std::string text = kIntro;
  text += "\nCommands:\n";
  for (const Command& command : Commands()) {
    // A command may have several usage lines, one for each way to write it, and each gets an entry
    // of its own.
    for (const UsageLine& line : command.usage) text += UsageEntry(line.synopsis, line.text);
  }
  text += "\nOptions:\n";
  for (const CLI::Option* option : app.get_options()) {
    std::string names;
    for (const std::string& s : option->get_snames()) names += "-" + s + ", ";
    // Short names come first, each with a comma behind it, as in "-p, --port DEVICE". Long names
    // are joined without a separator, so an option should have just one.
    for (const std::string& l : option->get_lnames()) names += "--" + l;
    // Flags take no value and get no type name behind them.
    if (option->get_items_expected_max() != 0) names += " " + option->get_type_name();
    text += UsageEntry(names, option->get_description());
  }
  return text + "\n" + SettingsUsage() + kClosing;
}

}  // namespace tarvisp::cli
