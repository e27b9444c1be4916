/*
 * Brings a database up to the given steps inside one transaction: it makes the step table, then
 * runs and records, in list order, each step whose number is not there yet. The first failure ends
 * the run before the commit.
 */
#include "server/schema.h"

#include "server/sql_dialect.h"
#include "server/sql_statement.h"
#include "server/text_util.h"

namespace portlyn::server {

bool ApplySchema(SqlConnection& db, std::span<const SchemaStep> steps, std::string* error,
                 bool (*before_record)(SqlConnection&)) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + db.LastError();
    return false;
  };
  // Processes that start together wait for each other here: the first applies
  // the steps, the others find them recorded.
  Transaction tx(db);
  if (!tx.ok()) return fail("cannot begin the schema transaction");
  // Made ahead of the steps so that their SQL can name it. Level 2 strength ignores case but keeps
  // accents apart.
  if (db.dialect() == Dialect::kPostgres &&
      !db.Exec("CREATE COLLATION IF NOT EXISTS portlyn_nocase (provider = icu, "
               "locale = 'und-u-ks-level2', deterministic = false)")) {
    return fail("cannot create the case-blind collation");
  }
  if (!db.Exec(SchemaFor(db.dialect(),
                         "CREATE TABLE IF NOT EXISTS schema_steps("
                         "number INTEGER NOT NULL PRIMARY KEY, "
                         "applied INTEGER NOT NULL)"))) {
    return fail("cannot create the schema step table");
  }
  for (const SchemaStep& step : steps) {
    Stmt done(db, "SELECT 1 FROM schema_steps WHERE number = ?");
    done.Bind(1, step.number);
    const StepResult seen = done.Step();
    // A row means the step was applied: with 1 and 2 recorded, a list of 1 to 3 runs only 3.
    // Editing a recorded step's SQL therefore changes nothing in that database; a change needs a
    // new number.
    if (seen == StepResult::kRow) continue;
    if (seen != StepResult::kDone) return fail("cannot read the schema steps");
    if (!db.Exec(SchemaFor(db.dialect(), step.sql))) {
      return fail("schema step " + std::to_string(step.number) + " failed");
    }
    // The hook runs only in the pass that applies step 1, once that step's tables exist.
    if (step.number == 1 && before_record && !before_record(db)) {
      return fail("cannot upgrade the older tables");
    }
    Stmt mark(db, "INSERT INTO schema_steps(number, applied) VALUES(?, ?)");
    mark.Bind(1, step.number).Bind(2, NowEpochSeconds());
    if (!mark.Run()) return fail("cannot record schema step " + std::to_string(step.number));
  }
  if (!tx.Commit()) return fail("cannot commit the schema");
  return true;
}

}  // namespace portlyn::server
