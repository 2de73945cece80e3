// What both programs' command lines share: the password options and the
// number parser. Each program reads its own command line (agent-options.h,
// receiver-options.h) into a plain record, so that its main acts on it and
// tests and fuzzing can read any command line without starting a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The getopt case of -p or -P, as both programs take it: -p's argument,
// copied and then overwritten where it stood, or the first line of -P's
// file. A -P file that gives no password sets refusal instead and returns
// false, on which the caller stops reading its command line.
bool take_password(int option, char* arg, std::optional<std::string>& password,
                   std::string& refusal);

// Parses a decimal number from 1 to INT32_MAX with nothing around it.
std::optional<int32_t> parse_positive(std::string_view text);
