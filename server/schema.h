// The service's schema as numbered steps, applied at open in one transaction on
// either back end: each step runs once and is recorded in schema_steps. Steps are
// written in SQLite's words; SchemaFor gives PostgreSQL its own. Any thread, on a
// lent connection.
#pragma once

#include <span>
#include <string>

#include "server/sql_connection.h"

namespace portlyn::server {

struct SchemaStep {
  int number;
  const char* sql;
};

// Runs the steps not yet recorded, in order, and records them; all or nothing.
// before_record: run after the steps in the same transaction (SQLite's upgrades
// of files older than the step table).
bool ApplySchema(SqlConnection& db, std::span<const SchemaStep> steps, std::string* error,
                 bool (*before_record)(SqlConnection&) = nullptr);

}  // namespace portlyn::server
