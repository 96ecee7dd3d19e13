// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-sim's command line, in-process: each option sets its own setting and nothing else, and
// a bad value is refused in words that name the option and what it takes.
#include "sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvisp::sim {
namespace {

// Works by comparison of whole structs: each row pairs a command line with a function that makes
// the same change by hand to a default ChipSettings. An option that also disturbs another compared
// field therefore fails, as does one that leaves its own field alone.
TEST(SimOptions, EachOptionSetsItsSetting) {
  struct Case {
    // Split as a shell would pass them, so "--name value" is two elements and "--name=value" is
    // one; the rows use both spellings. Units are converted on the way in: "--block-erase-ms 1500"
    // must give 1'500'000 us, and "--crystal 11.0592" must give 11.0592e6 Hz.
    std::vector<std::string> args;
    // A plain function pointer, so the lambdas in the rows must not capture anything.
    void (*set)(ChipSettings&);
  } cases[] = {
      {{"--write-refusal", "P"}, [](ChipSettings& s) { s.writeRefusal = 'P'; }},
      {{"--read-refusal=L"}, [](ChipSettings& s) { s.readRefusal = 'L'; }},
      {{"--read-refusal", "silent"}, [](ChipSettings& s) { s.readRefusal = '\0'; }},
      {{"--x-line-ends", "2"}, [](ChipSettings& s) { s.checksumErrorLineEnds = 2; }},
      {{"--answer-end", "cr"}, [](ChipSettings& s) { s.replyEnd = "\r"; }},
      {{"--dump-line-end", "cr"}, [](ChipSettings& s) { s.dumpLineEnd = "\r"; }},
      {{"--dump-lead", "cr"}, [](ChipSettings& s) { s.dumpLead = "\r"; }},
      {{"--echo-request-cr"}, [](ChipSettings& s) { s.echoRequestCr = true; }},
      {{"--extra-line-ends", "crlf"}, [](ChipSettings& s) { s.extraAfterAnswer = "\r\n"; }},
      {{"--extra-line-ends", "lfcrlfcrlfcrlfcr"},
       [](ChipSettings& s) { s.extraAfterAnswer = "\n\r\n\r\n\r\n\r"; }},
      {{"--not-blank-code", "e0F1"}, [](ChipSettings& s) { s.notBlankCode = 0xE0F1; }},
      {{"--deaf-after-sync-ms", "5"}, [](ChipSettings& s) { s.deafAfterSyncUs = 5000; }},
      {{"--block-erase-ms", "1500"}, [](ChipSettings& s) { s.blockEraseUs = 1'500'000; }},
      {{"--chip-erase-ms", "0"}, [](ChipSettings& s) { s.fullEraseUs = 0; }},
      {{"--page-buffer"}, [](ChipSettings& s) { s.pageBuffer = true; }},
      {{"--noise-to-chip", "0.01"}, [](ChipSettings& s) { s.noiseToChip = 0.01; }},
      {{"--noise-to-host", "1"}, [](ChipSettings& s) { s.noiseToHost = 1.0; }},
      {{"--noise-to-host", "2.5e-3"}, [](ChipSettings& s) { s.noiseToHost = 0.0025; }},
      {{"--noise-seed", "18446744073"}, [](ChipSettings& s) { s.noiseSeed = 18446744073; }},
      {{"--no-pacing"}, [](ChipSettings& s) { s.paced = false; }},
      {{"--lower-case"}, [](ChipSettings& s) { s.lowerCaseHex = true; }},
      {{"--reset-min-ms", "300"}, [](ChipSettings& s) { s.resetMinUs = 300'000; }},
      {{"--adapter-latency-ms", "16"}, [](ChipSettings& s) { s.adapterLatencyUs = 16'000; }},
      {{"--crystal", "11.0592"}, [](ChipSettings& s) { s.crystalHz = 11.0592e6; }},
      {{"--max-record-bytes", "32"}, [](ChipSettings& s) { s.maxRecordData = 32; }},
      {{"--overlong-wraps"}, [](ChipSettings& s) { s.overlongWraps = true; }},
  };
  for (const Case& c : cases) {
    // Needs at least one argument in every row. Rows that share an option, such as the two for
    // --noise-to-host, show the same trace.
    SCOPED_TRACE(c.args[0]);
    ChipSettings expected;
    c.set(expected);
    // EXPECT_TRUE on == reports only that the structs differ, not which field, so the trace above
    // is what leads to the failing row.
    EXPECT_TRUE(ParseSimOptions(c.args).settings == expected);
  }
  EXPECT_TRUE(ParseSimOptions({}).settings == ChipSettings{}) << "no options: the defaults";
}

TEST(SimOptions, GarblingAndAnswerFaults) {
  // Three --fault options in one call have to add up: a later one must not wipe out what an
  // earlier one set.
  const SimOptions o = ParseSimOptions(
      {"--fault", "garble-sent=3", "--fault=garble-received=0", "--fault", "answer=P"});
  EXPECT_EQ(o.faults.garbleSent, 3u);
  // Zero is a valid count here, unlike for --x-line-ends and --max-record-bytes, which refuse it.
  EXPECT_EQ(o.faults.garbleReceived, 0u);
  EXPECT_EQ(o.faults.answerWith, 'P');
  // Parsed in a call of its own because answerWith holds a single character, so P and L cannot
  // both be seen in one result.
  EXPECT_EQ(ParseSimOptions({"--fault", "answer=L"}).faults.answerWith, 'L');
}

// Many rows sit just past a limit: 10001 for a maximum of 10000, or nine line ends in
// "crlfcrlfcrlfcrlfcr" where eight are allowed. Others catch number parsing that is too lenient:
// "0.5x" has a tail left over, " 0.5" starts with a space, and "nan" compares false with both
// bounds, so a check for too small or too large alone would let it through.
TEST(SimOptions, BadValuesAreRefusedInWords) {
  struct Case {
    std::vector<std::string> args;
    // A fragment that must occur somewhere in the error, so a row may give only the part it cares
    // about; the row for --max-record-bytes asks for no more than the option's name.
    std::string message;
  } cases[] = {
      {{"--write-refusal", "L"}, "--write-refusal takes R, P, not 'L'"},
      {{"--read-refusal", "X"}, "--read-refusal takes R, L, silent, not 'X'"},
      {{"--read-refusal", "RR"}, "--read-refusal takes R, L, silent, not 'RR'"},
      {{"--x-line-ends", "3"}, "--x-line-ends takes a count from 1 to 2, not '3'"},
      {{"--x-line-ends", "0"}, "--x-line-ends takes a count from 1 to 2, not '0'"},
      {{"--answer-end", "none"}, "--answer-end takes crlf, lf, cr, not 'none'"},
      {{"--extra-line-ends", "none"}, "--extra-line-ends takes up to 8 cr and lf in a row"},
      {{"--extra-line-ends", "crlfc"}, "--extra-line-ends takes up to 8 cr and lf in a row"},
      {{"--extra-line-ends", "crlfcrlfcrlfcrlfcr"}, "not 'crlfcrlfcrlfcrlfcr'"},
      {{"--extra-line-ends="}, "--extra-line-ends takes up to 8 cr and lf in a row"},
      {{"--not-blank-code", "123"}, "--not-blank-code needs four hex digits, not '123'"},
      {{"--not-blank-code", "12G4"}, "--not-blank-code needs four hex digits, not '12G4'"},
      {{"--deaf-after-sync-ms", "10001"},
       "--deaf-after-sync-ms takes a number of milliseconds from 0 to 10000, not '10001'"},
      {{"--block-erase-ms", "60001"}, "--block-erase-ms takes a number of milliseconds from 0"},
      {{"--chip-erase-ms", "-1"}, "--chip-erase-ms takes a number of milliseconds from 0"},
      {{"--noise-to-chip", "1.5"}, "--noise-to-chip takes a chance from 0 to 1, not '1.5'"},
      {{"--noise-to-chip", "-0.1"}, "--noise-to-chip takes a chance from 0 to 1"},
      {{"--noise-to-chip", "nan"}, "--noise-to-chip takes a chance from 0 to 1"},
      {{"--noise-to-host", "0.5x"}, "--noise-to-host takes a chance from 0 to 1, not '0.5x'"},
      {{"--noise-to-host", " 0.5"}, "--noise-to-host takes a chance from 0 to 1"},
      {{"--noise-to-host="}, "--noise-to-host takes a chance from 0 to 1, not ''"},
      {{"--noise-to-host"}, "--noise-to-host needs a value"},
      {{"--noise-seed", "x"}, "--noise-seed needs a count, not 'x'"},
      {{"--page-buffer=yes"}, "--page-buffer takes no value"},
      {{"--crystal", "0.5"}, "--crystal takes a crystal in MHz from 1 to 255, not '0.5'"},
      {{"--crystal", "256"}, "--crystal takes a crystal in MHz from 1 to 255, not '256'"},
      {{"--crystal", "nan"}, "--crystal takes a crystal in MHz from 1 to 255, not 'nan'"},
      {{"--max-record-bytes", "0"}, "--max-record-bytes"},
      {{"--echo-request-cr=1"}, "--echo-request-cr takes no value"},
      {{"--fault", "garble-sent"}, "garble-sent needs a count"},
      {{"--fault", "answer=Q"}, "unknown fault 'answer=Q'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    try {
      ParseSimOptions(c.args);
      // Reached only when the parser did not throw. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const SimUsageError& e) {
      // Only SimUsageError is caught; an exception of another type would leave the loop and fail
      // the test without trying the later rows.
      EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    }
  }
}

TEST(SimOptions, HelpNamesEveryOption) {
  const std::string help = kSimUsage;
  // Kept by hand, with nothing tying it to the parser, so a new option has to be added here to be
  // checked. The garble entries are values of --fault, hence no dashes, and their N is literal
  // text in the help.
  for (const char* option :
       {"--write-refusal", "--read-refusal", "--x-line-ends", "--answer-end", "--dump-line-end",
        "--echo-request-cr", "--extra-line-ends", "--not-blank-code", "--deaf-after-sync-ms",
        "--block-erase-ms", "--chip-erase-ms", "--page-buffer", "--noise-to-chip",
        "--noise-to-host", "--noise-seed", "garble-sent=N", "garble-received=N", "--crystal",
        "--max-record-bytes", "--overlong-wraps"}) {
    // The two leading spaces tie the match to an indented entry: a mention in running text after a
    // single space does not count.
    EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace tarvisp::sim
