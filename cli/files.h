// SPDX-License-Identifier: GPL-3.0-or-later
// The files of program, verify and info: read, decoded in their formats and merged into one image
// before any board is touched, and info's account of them.
//
//   std::string error;
//   std::unique_ptr<ops::Firmware> fw = LoadFiles({"a.hex", "c.bin@F000"}, std::nullopt, error);
//   if (!fw) -> exit 1 with `error` ("a.hex and c.bin@F000 both set F000H, ...")
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "firmware/image.h"

namespace tarvisp::ops {
class Firmware;
}

namespace tarvisp::cli {

class Reporter;

// One file of Intel HEX goes to the chip as its own records, exactly as the window sends it; any
// other file or several are merged and sent as 16-byte records. Null, with `error` one line that
// names the file, when a file cannot be read, is refused, or two files set one address to
// different values.
std::unique_ptr<ops::Firmware> LoadFiles(const std::vector<std::string>& words,
                                         std::optional<FileFormat> format, std::string& error);

// Runs the info steps: kExitOk, or kExitUsage when a file is refused (each said through
// `reporter`). `json`: one JSON object a file (and one for the merged image) on `out`.
int RunInfo(const Options& options, std::ostream& out, Reporter& reporter, bool json);

}  // namespace tarvisp::cli
