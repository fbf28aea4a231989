#pragma once

// The prelude of the packages that keep tables in "QELCore" and create it when it is missing
// (the data-service schema and the authentication database): the stored settings read, the TLS
// profile registered where it applies, the database created through a server-level handle, and
// the connection to the database built. Each package then opens, limits and pings its own pool.

#include <string>

#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"
#include "shared/qlog/qlog.h"

namespace sqldb {

// What the prelude hands on: the driver of the dialect and the connection to "QELCore", with
// the registered TLS profile attached when there is one.
struct DatabaseTarget {
  std::string driver;
  ConnConfig config;
};

// The log texts that each package words its own way, formatted with the failure. The failures
// of the secure settings and of the connection strings are worded alike by every package.
struct PreludeTexts {
  const char* settings;     // the dialect, address, user and password could not be read
  const char* open_server;  // the server-level handle could not be opened
  const char* create;       // the create-database statement failed
};

// Reads the settings and the secure settings, stores the dialect in *dialect (the handle's
// dialect follows the stored address even when a later step fails), builds the server-level
// connection with the builder, registers the TLS profile "custom" where it applies, opens a
// server-level handle, creates "QELCore" on it when missing and closes it again on every path,
// and builds the connection to "QELCore". Every failure is logged at error level on log, and
// returned unchanged.
platform::Result<DatabaseTarget> CreateDatabase(const Builder& builder, const qlog::LogFields& log,
                                                const PreludeTexts& texts, DatastoreType* dialect);

}  // namespace sqldb
