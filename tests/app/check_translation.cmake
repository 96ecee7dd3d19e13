# SPDX-License-Identifier: GPL-3.0-or-later
# Fails when the Thai translation misses a text the window shows: lupdate runs over the sources
# into a copy of the .ts; any entry left unfinished, empty, or no longer in the sources fails.
#   cmake -DLUPDATE=... -DTS=... -DSOURCE_DIR=... -DSOURCES="a.cpp|b.h" -DOPTIONS="-x|y" -DWORK=dir
#         [-DDROP_ONE=ON] -P this
# OPTIONS are the build's own lupdate options.
# DROP_ONE first empties one translation of the copy: the check must then fail (its own test).
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK}")
set(copy "${WORK}/check.ts")
file(READ "${TS}" text)
if(DROP_ONE)
  # With a translator's note before it, as Qt Linguist writes one: the check must look past it.
  string(FIND "${text}" "<translation>" first)
  string(SUBSTRING "${text}" 0 ${first} start)
  string(SUBSTRING "${text}" ${first} -1 rest)
  string(REGEX REPLACE "^<translation>[^<]+</translation>" "" rest "${rest}")
  set(text "${start}<translatorcomment>kept</translatorcomment>\n")
  string(APPEND text "<translation type=\"unfinished\"></translation>${rest}")
endif()
file(WRITE "${copy}" "${text}")
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" options "${OPTIONS}")
execute_process(COMMAND "${LUPDATE}" -silent -I "${SOURCE_DIR}" ${options}
                        ${sources} -ts "${copy}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${rc}):\n${out}${err}")
endif()
file(READ "${copy}" updated)
# Judge every <message> whole: translator notes, extracted comments and the like may stand
# anywhere between its source and its translation.
set(problems "")
set(rest "${updated}")
while(TRUE)
  string(FIND "${rest}" "<message" open)
  if(open EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "</message>" close)
  if(close EQUAL -1)
    string(APPEND problems "  a <message> without its end\n")
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${close} entry)
  math(EXPR next "${close} + 10")
  string(SUBSTRING "${rest}" ${next} -1 rest)
  if(entry MATCHES "<translation[^>]*type=\"unfinished\""
     OR entry MATCHES "<translation[^>]*(/>|></translation>)")
    string(REGEX MATCH "<source>[^<]*</source>" source "${entry}")
    string(REGEX REPLACE "</?source>" "" source "${source}")
    string(APPEND problems "  untranslated: ${source}\n")
  endif()
endwhile()
# -no-obsolete dropped what the sources no longer have: the file in the tree must not hold it.
file(READ "${TS}" original)
string(REGEX MATCHALL "<message>" before "${original}")
string(REGEX MATCHALL "<message>" after "${updated}")
list(LENGTH before n_before)
list(LENGTH after n_after)
if(n_before GREATER n_after)
  math(EXPR gone "${n_before} - ${n_after}")
  string(APPEND problems "  ${gone} entries of ${TS} are no longer in the sources\n")
endif()
if(problems)
  message(FATAL_ERROR "The Thai translation is not complete; run the update_translations "
                      "target and translate in ${TS}:\n${problems}")
endif()
message(STATUS "Thai translation complete: ${n_after} texts")
