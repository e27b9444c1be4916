// The few words in which the service's SQL differs between its back ends: the
// statements are written for SQLite with "?" placeholders, and PostgreSQL gets
// numbered ones ($1, $2, ...) and, in the schema, its own names for an integer
// key, a 64-bit integer and a case-blind text. Functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/sql_connection.h"

namespace portlyn::server {

// "?" outside quoted text becomes "$1", "$2", ... in order.
std::string NumberPlaceholders(std::string_view sql);

// A schema step as the back end takes it (SQLite: unchanged).
std::string SchemaFor(Dialect dialect, std::string_view sql);

}  // namespace portlyn::server
