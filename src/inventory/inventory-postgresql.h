// The device inventory in a PostgreSQL database, through libpq: the same
// tables as the SQLite file, shared by several receivers at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"

// Whether -D names a PostgreSQL database (postgresql:// or postgres://).
bool is_postgresql_target(std::string_view target);

// The store for a postgresql:// target, not yet connected (open connects).
// nullptr, with a one-line reason in refusal, for a target that can never
// be used: one libpq cannot read, or one that carries a password.
std::unique_ptr<inventory_store> make_postgresql_store(const std::string& target,
                                                       std::string& refusal);

// The schema's steps as the shipped SQL file holds them: step N (from 1)
// is steps[N - 1]. The schema's version is their number.
std::vector<std::string_view> postgresql_schema_steps();

// Where the shipped SQL file is, for the line that asks an operator to run
// it: under the prefix the receiver runs from (<prefix>/bin/..), else where
// the build meant to install it.
std::string postgresql_schema_file();
