/*
 * Prepares a database in one straight run where the first failure ends the work. The same settings
 * yield two connections: one for the server, used here to run the create statement, and one naming
 * the database, which goes back to the caller unopened. Both carry the same TLS profile.
 */
#include "microservices/common/db/sqldb/create_database.h"

#include <memory>
#include <optional>

#include "shared/platform/os/scope_guard.h"

namespace sqldb {

platform::Result<DatabaseTarget> CreateDatabase(const Builder& builder, const qlog::LogFields& log,
                                                const PreludeTexts& texts, DatastoreType* dialect) {
  // The text is a format string whose one placeholder takes err, so the caller's texts must fit
  // that too.
  auto failed = [&](const char* text, const platform::Err& err) {
    qlog::LogFields(log.Module, log.Operation, err).Errorf(qlog::FormatString(text), err);
    return platform::Fail(err);
  };
  auto info = getDBInfo();
  if (!info) return failed(texts.settings, info.error());
  auto secure = GetDBSecureInfo();
  if (!secure) return failed("Error while getting database secure config: %s", secure.error());
  *dialect = info->dialect;
  auto server =
      getConnectionString(builder, info->dialect, info->uri, info->user, info->password, *secure);
  if (!server) return failed("Error while getting database connection string : %s", server.error());
  std::optional<TLSProfile> profile;
  if (UsesTLSProfile(*secure, info->uri)) {
    auto p = RegisterCustomTLS(*secure);  // logs its own failures
    // Skips failed(), which would log the same error a second time.
    if (!p) return platform::Fail(p.error());
    profile = *p;
    server->tls = profile;
  }
  DatabaseTarget target;
  target.driver = getDriverName(info->dialect);
  auto first = Open(target.driver, *server);
  // This check must precede the guard below, which dereferences first.
  if (!first) return failed(texts.open_server, first.error());
  // The server-level handle is closed when the prelude returns, on every path.
  const platform::ScopeGuard close_first([db = *first] {
    platform::IgnoreError(db->Close(), "the prelude's own outcome is the one returned");
  });
  auto created = (*first)->Exec(getCreateDBQuery(info->dialect, kDatabaseName));
  if (!created) return failed(texts.create, created.error());
  auto with_db = getDBConnectionString(builder, info->dialect, info->uri, info->user,
                                       info->password, kDatabaseName, *secure);
  if (!with_db) {
    return failed("Error while getting database connection string : %s", with_db.error());
  }
  // The profile is still empty when UsesTLSProfile returned false; otherwise the one registered
  // above is reused, without a second registration.
  with_db->tls = profile;
  target.config = std::move(*with_db);
  return target;
}

}  // namespace sqldb
