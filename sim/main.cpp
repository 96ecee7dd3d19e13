// tarvisp-sim: a simulated Tarvisp chip with its boot loader, served on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "sim/chip.h"
#include "sim/pty_server.h"
#include "sim/s51_program.h"
#ifdef TARVISP_RFC2217_SERVER
#include "sim/rfc2217_server.h"
#endif

namespace {

using tarvisp::sim::Chip;
using tarvisp::sim::ChipFaults;

constexpr char kUsage[] =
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
    "  --fault FAULT     switch a fault on; may be given more than once:\n"
    "                      silent          nothing leaves the chip\n"
    "                      no-echo         characters are not echoed (the sync 'U' neither)\n"
    "                      held-in-reset   the chip never runs\n"
    "                      drop-sent=N     the chip's N-th sent character is lost (from 0)\n"
    "                      drop-received=N the N-th character reaching the chip is lost\n"
    "                      extra-after=N   a stray '?' follows the chip's N-th sent character\n"
    "                      cut-answers=N   every answer stops after N characters\n"
    "                      answer=X, answer=R  every record answered so, nothing done\n"
    "                      die-after=N     the device vanishes after N characters crossed\n"
    "  --no-pacing       characters cross at once instead of taking 10 bit times each at the\n"
    "                    rate the host set (the chip's erase and programming times remain)\n"
    "  --dump-lead END   what stands between the echo of a display request and the first\n"
    "                    dump line: none (default), cr, lf or crlf\n"
    "  --dump-line-end END\n"
    "                    how each dump line ends: crlf (default), lf or lfcr\n"
    "  --answer-end END  how the answers other than dumps end: crlf (default) or lf\n"
    "  --lower-case      hex digits of dumps and answers in lower case (default: upper)\n"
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

struct Options {
  std::optional<std::string> hexFile;
  std::uint8_t security = 0;
  std::optional<std::uint8_t> status;
  std::optional<std::uint8_t> vector;
  ChipFaults faults;
  bool paced = true;
  std::string dumpLead;
  std::string dumpLineEnd = "\r\n";
  std::string answerEnd = "\r\n";
  bool lowerCase = false;
  std::optional<std::string> dumpFile;
  std::optional<unsigned> rfc2217Port;
  unsigned resetMinMs = 0;
  unsigned adapterLatencyMs = 0;
  bool help = false;
};

struct UsageError {
  std::string message;
};

std::uint64_t Count(const std::string& text, const std::string& what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 18) {
    throw UsageError{what + " needs a count, not '" + text + "'"};
  }
  return std::stoull(text);
}

std::uint8_t HexByte(const std::string& text, const std::string& what) {
  if (text.size() != 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw UsageError{what + " needs two hex digits, not '" + text + "'"};
  }
  return static_cast<std::uint8_t>(std::stoul(text, nullptr, 16));
}

std::uint8_t SecurityBits(const std::string& text) {
  std::uint8_t bits = 0;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    bool known = false;
    for (const auto& bit : tarvisp::chip::kSecurityBits) {
      if (item == std::to_string(bit.number)) {
        bits |= bit.mask;
        known = true;
      }
    }
    if (!known) throw UsageError{"--security takes bits 1, 2 and 3, not '" + item + "'"};
  }
  return bits;
}

// The characters a line-end name stands for, among the names `accepted`.
std::string LineEnd(const std::string& text, const std::string& option,
                    std::initializer_list<std::string_view> accepted) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"none", ""}, {"cr", "\r"}, {"lf", "\n"}, {"crlf", "\r\n"}, {"lfcr", "\n\r"}};
  if (std::find(accepted.begin(), accepted.end(), text) != accepted.end()) {
    for (const auto& [name, chars] : kNames) {
      if (name == text) return std::string(chars);
    }
  }
  std::string list;
  for (const std::string_view name : accepted) {
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  throw UsageError{option + " takes " + list + ", not '" + text + "'"};
}

void AddFault(const std::string& text, ChipFaults& f) {
  const auto eq = text.find('=');
  const std::string name = text.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
  const bool hasValue = eq != std::string::npos;
  if (name == "silent" && !hasValue) {
    f.silent = true;
  } else if (name == "no-echo" && !hasValue) {
    f.noEcho = true;
  } else if (name == "held-in-reset" && !hasValue) {
    f.heldInReset = true;
  } else if (name == "drop-sent") {
    f.dropSent = Count(value, name);
  } else if (name == "drop-received") {
    f.dropReceived = Count(value, name);
  } else if (name == "extra-after") {
    f.extraAfter = Count(value, name);
  } else if (name == "cut-answers") {
    f.answerCut = Count(value, name);
  } else if (name == "die-after") {
    f.lineDiesAfter = Count(value, name);
  } else if (name == "answer" && (value == "X" || value == "R")) {
    f.answerWith = value[0];
  } else {
    throw UsageError{"unknown fault '" + text + "'"};
  }
}

// A whole number from `low` to `high`, for `option`; `what` names it in the error.
unsigned Bounded(const std::string& text, const std::string& option, const std::string& what,
                 unsigned low, unsigned high) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < low ||
      std::stoul(text) > high) {
    throw UsageError{option + " takes " + what + " from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'"};
  }
  return static_cast<unsigned>(std::stoul(text));
}

Options Parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
      return args[++i];
    };
    auto flag = [&] {
      if (inlineValue) throw UsageError{arg + " takes no value"};
    };
    if (arg == "--" && !inlineValue) {
      // The end of the options; tarvisp-sim takes nothing after them.
      if (i + 1 < args.size()) throw UsageError{"unexpected argument '" + args[i + 1] + "'"};
      break;
    }
    if (arg == "--help" || arg == "-h") {
      flag();
      o.help = true;
    } else if (arg == "--hex") {
      o.hexFile = value();
    } else if (arg == "--security") {
      o.security = SecurityBits(value());
    } else if (arg == "--status") {
      o.status = HexByte(value(), arg);
    } else if (arg == "--vector") {
      o.vector = HexByte(value(), arg);
    } else if (arg == "--fault") {
      AddFault(value(), o.faults);
    } else if (arg == "--no-pacing") {
      flag();
      o.paced = false;
    } else if (arg == "--dump-lead") {
      o.dumpLead = LineEnd(value(), arg, {"none", "cr", "lf", "crlf"});
    } else if (arg == "--dump-line-end") {
      o.dumpLineEnd = LineEnd(value(), arg, {"crlf", "lf", "lfcr"});
    } else if (arg == "--answer-end") {
      o.answerEnd = LineEnd(value(), arg, {"crlf", "lf"});
    } else if (arg == "--lower-case") {
      flag();
      o.lowerCase = true;
    } else if (arg == "--dump") {
      o.dumpFile = value();
#ifdef TARVISP_RFC2217_SERVER
    } else if (arg == "--rfc2217") {
      o.rfc2217Port = Bounded(value(), arg, "a TCP port", 0, 65535);
#endif
    } else if (arg == "--reset-min-ms") {
      o.resetMinMs = Bounded(value(), arg, "a number of milliseconds", 0, 10000);
    } else if (arg == "--adapter-latency-ms") {
      // An FTDI chip's latency timer takes 1 to 255 ms.
      o.adapterLatencyMs = Bounded(value(), arg, "a number of milliseconds", 0, 255);
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  return o;
}

// Fails with a message naming the file and the place in it.
bool LoadFlash(const std::string& path, Chip& chip, std::string* error) {
  std::vector<std::uint8_t> text;
  if (!tarvisp::ReadHexFile(path, text, *error)) return false;
  tarvisp::FlashImage image;
  const tarvisp::HexLoadResult result = tarvisp::LoadHex(text, image);
  if (!result.ok()) {
    *error = path + ": " + tarvisp::DescribeHex(result);
    return false;
  }
  chip.LoadFlash(image);
  return true;
}

bool WriteDump(const std::string& path, const Chip& chip, std::string* error) {
  const auto flash = chip.Flash();
  std::string hex;
  constexpr std::size_t kLine = 16;
  const std::string endRecord = tarvisp::WriteHex({});
  for (std::size_t at = 0; at < flash.size(); at += kLine) {
    const auto line = flash.subspan(at, kLine);
    if (std::all_of(line.begin(), line.end(),
                    [](std::uint8_t b) { return b == tarvisp::chip::kErasedByte; })) {
      continue;
    }
    // One data record and the end record: keep the data record.
    const std::string record = tarvisp::WriteHex(line, static_cast<std::uint16_t>(at), kLine);
    hex += record.substr(0, record.size() - endRecord.size());
  }
  hex += endRecord;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << hex;
  if (!file.flush()) {
    *error = path + ": cannot write";
    return false;
  }
  return true;
}

// The program on s51, saying on standard error why, when it cannot run: once for each reason,
// and what Run then does.
class SaysWhyNoProgram final : public tarvisp::sim::ProgramRunner {
 public:
  bool Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, tarvisp::Micros at,
             std::string* error) override {
    if (s51_.Start(flash, crystalHz, at, error)) return true;
    if (said_.insert(*error).second) {
      std::cerr << "tarvisp-sim: the program cannot run: " << *error
                << "; after Run the chip stays silent until it is reset into its boot loader"
                << std::endl;
    }
    return false;
  }
  void Stop() override { s51_.Stop(); }
  bool Running() const override { return s51_.Running(); }
  void Receive(std::uint8_t byte, tarvisp::Micros at) override { s51_.Receive(byte, at); }
  std::vector<tarvisp::sim::ProgramOutput> Advance(tarvisp::Micros t) override {
    return s51_.Advance(t);
  }
  std::optional<tarvisp::Micros> NextOutput() const override { return s51_.NextOutput(); }
  unsigned Baud() const override { return s51_.Baud(); }
  tarvisp::Micros PollInterval() const override { return s51_.PollInterval(); }

 private:
  tarvisp::sim::S51Program s51_;
  std::set<std::string> said_;
};

int stopPipe[2] = {-1, -1};

void OnStop(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "tarvisp-sim: " << e.message << "\nTry 'tarvisp-sim --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }

  tarvisp::sim::ChipSettings settings;
  settings.paced = options.paced;
  settings.resetMinUs = static_cast<tarvisp::Micros>(options.resetMinMs) * 1000;
  settings.adapterLatencyUs = static_cast<tarvisp::Micros>(options.adapterLatencyMs) * 1000;
  settings.dumpLead = options.dumpLead;
  settings.dumpLineEnd = options.dumpLineEnd;
  settings.replyEnd = options.answerEnd;
  settings.lowerCaseHex = options.lowerCase;
  Chip chip(settings);
  chip.SetProgramRunner(std::make_unique<SaysWhyNoProgram>());
  std::string error;
  if (options.hexFile && !LoadFlash(*options.hexFile, chip, &error)) {
    std::cerr << "tarvisp-sim: " << error << "\n";
    return 2;
  }
  chip.SetSecurityBits(options.security);
  if (options.status) chip.SetStatusByte(*options.status);
  if (options.vector) chip.SetBootVector(*options.vector);
  chip.SetFaults(options.faults);
  if (options.rfc2217Port) {
    // A client whose reset pulse is too short finds the chip as it was: as the board comes up
    // with the status byte just set, which a reset released with RTS low decides.
    chip.Settings().resetMinUs = 0;
    chip.Attach(0);
    chip.Detach(0);
    chip.Settings().resetMinUs = settings.resetMinUs;
  }

  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("tarvisp-sim: pipe");
    return 1;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto pty = tarvisp::sim::PtyServer::Open(&error);
  if (!pty) {
    std::cerr << "tarvisp-sim: " << error << "\n";
    return 1;
  }
  tarvisp::sim::HostEnd* network = nullptr;
#ifdef TARVISP_RFC2217_SERVER
  std::unique_ptr<tarvisp::sim::Rfc2217Server> rfc2217;
  if (options.rfc2217Port) {
    rfc2217 = tarvisp::sim::Rfc2217Server::Open(*options.rfc2217Port,
                                                tarvisp::RealClock::Instance(), &error);
    if (!rfc2217) {
      std::cerr << "tarvisp-sim: " << error << "\n";
      return 1;
    }
    network = rfc2217.get();
  }
#endif
  // Scripts read the pty's path from the first line, the port's URL from the second.
  std::cout << pty->path() << std::endl;
#ifdef TARVISP_RFC2217_SERVER
  if (rfc2217) std::cout << rfc2217->Url() << std::endl;
#endif

  const bool served =
      pty->Serve(chip, tarvisp::RealClock::Instance(), stopPipe[0], &error, network);
  if (!served) std::cerr << "tarvisp-sim: " << error << "\n";

  if (options.dumpFile) {
    if (!WriteDump(*options.dumpFile, chip, &error)) {
      std::cerr << "tarvisp-sim: " << error << "\n";
      return 1;
    }
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "security=%02X status=%02X vector=%02X", chip.SecurityBits(),
                  chip.StatusByte(), chip.BootVector());
    std::cout << bytes << std::endl;
  }
  return served ? 0 : 1;
}
