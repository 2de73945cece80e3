// What both programs' command lines share: the password options and the
// number parser. Each program reads its own command line (agent-options.h,
// receiver-options.h) into a plain record, so that its main acts on it and
// tests and fuzzing can read any command line without starting a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// -p, copied and then overwritten where it stood, or -P, the first line of
// its file. A -P file that gives no password sets refusal instead.
void take_password(int option, char* arg, std::optional<std::string>& password,
                   std::string& refusal);

// Parses a decimal number from 1 to INT32_MAX with nothing around it.
std::optional<int32_t> parse_positive(std::string_view text);
