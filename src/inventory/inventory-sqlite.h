// The inventory in an SQLite file, written in WAL mode so that sqlite3 can
// read it while the receiver writes.
#pragma once

#include <memory>
#include <string>

#include "inventory.h"

// The schema this receiver writes: PRAGMA user_version of the file.
inline constexpr int sqlite_schema_version = 3;

// A store on the file at path; nothing is opened before open().
std::unique_ptr<inventory_store> make_sqlite_store(const std::string& path);

// Creates the schema's steps up to version (for the tests of the upgrade).
// "" on success, else why not.
std::string sqlite_create_schema(const std::string& path, int version);
