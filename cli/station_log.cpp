// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/station_log.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/text.h"

namespace tarvisp::cli {
namespace {

using Json = nlohmann::ordered_json;

// Turns a board's record into one JSON object as text and formats the pieces it needs: lists, hex
// values and UTC times. StationLogLine works from the record alone, and because the JSON type
// keeps insertion order, the order of its assignments is the order of the keys. StepOperand serves
// callers that need a step's operand as text.
std::string Joined(const std::vector<int>& values) {
  std::string out;
  for (const int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// `digits` is a minimum width: 0x1F with 4 gives "001F", and a wider value keeps all its digits.
std::string Hex(unsigned value, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

std::string StepOperand(const Step& step) {
  switch (step.kind) {
    case StepKind::kErase:
    case StepKind::kBlank:
      return step.wholeChip ? "chip" : Joined(step.blocks);
    case StepKind::kProgram:
    case StepKind::kVerify:
    case StepKind::kRead:
      return step.path;
    case StepKind::kSecurityWrite:
      return Joined(step.bits);
    default:
      return "";
  }
}

std::string UtcTime(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // floor, not a truncating cast, keeps the milliseconds in 0..999 before 1970 too: -1 ms gives
  // second -1 and 999 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

std::string StationLogLine(const BoardRecord& record) {
  Json line = {{"time", UtcTime(record.start)},
               {"version", TARVISP_VERSION},
               {"host", record.host},
               {"board", record.board},
               {"port", record.port}};
  if (record.usb) {
    line["usb"] = {{"vendor_id", record.usb->vendorId},    {"product_id", record.usb->productId},
                   {"serial", record.usb->serial},         {"manufacturer", record.usb->manufacturer},
                   {"product", record.usb->product},       {"usb_path", record.usb->usbPath}};
  } else {
    line["usb"] = nullptr;
  }
  // Made an array outright, so a record without files logs [] and not null.
  Json files = Json::array();
  for (const LoggedFile& file : record.files) {
    files.push_back({{"name", file.name}, {"sha256", file.sha256}});
  }
  line["files"] = files;
  // A serial of 0 is logged as 0; null means the record has none.
  line["serial"] = record.serial ? Json(*record.serial) : Json(nullptr);
  Json commands = Json::array();
  for (const LoggedStep& step : record.steps) {
    Json command = {{"command", step.command}};
    if (!step.operand.empty()) command["operand"] = step.operand;
    command["result"] = step.result;
    // Without a finished step there is no exit status, and the default 0 would read as success.
    if (step.result != "not run" && step.result != "interrupted") command["exit"] = step.exit;
    if (!step.results.empty()) command["results"] = step.results;
    if (!step.error.empty()) command["error"] = step.error;
    commands.push_back(command);
  }
  line["commands"] = commands;
  if (record.mismatch) {
    line["mismatch"] = {{"address", Hex(record.mismatch->address, 4)},
                        {"chip", Hex(record.mismatch->chip, 2)},
                        {"file", Hex(record.mismatch->file, 2)}};
  } else {
    line["mismatch"] = nullptr;
  }
  // Rounds to whole milliseconds: 1.2346 becomes 1235.1, is cut to 1235 and logged as 1.235.
  line["seconds"] = static_cast<double>(static_cast<long long>(record.seconds * 1000 + 0.5)) / 1000;
  if (record.simulated) line["simulated"] = true;
  // Must stay the last key: a ready line stops after "exit": and the signal handler adds only the
  // status, the closing brace and the line end.
  line["exit"] = record.exit;
  return JsonText(line);
}

}  // namespace tarvisp::cli
