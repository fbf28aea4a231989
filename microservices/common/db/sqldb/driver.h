#pragma once

// What a database back end provides to the pool: single connections and statements prepared on
// one of them. A back end object is used by one thread at a time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"

namespace sqldb::driver {

class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  virtual platform::Result<ExecResult> Exec(const Args& args) = 0;
  virtual platform::Result<Rows> Query(const Args& args) = 0;
};

class DriverConn {
 public:
  // Closes the connection; every statement prepared on it must be gone before.
  virtual ~DriverConn() = default;
  virtual platform::Result<ExecResult> Exec(std::string_view query, const Args& args) = 0;
  virtual platform::Result<Rows> Query(std::string_view query, const Args& args) = 0;
  virtual platform::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view query) = 0;
  virtual platform::Err Ping() = 0;
  // True once the connection is known to be unusable (lost, or refused by the server).
  virtual bool Bad() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual platform::Result<std::unique_ptr<DriverConn>> Connect(const ConnConfig& config) = 0;
  // A pooled handle's open: checks the configuration without connecting.
  virtual platform::Err Check(const ConnConfig&) { return nullptr; }
};

// The real back ends.
std::shared_ptr<Driver> MariaDbDriver();
std::shared_ptr<Driver> OdbcDriver();

// A pooled handle over any back end.
std::shared_ptr<Db> NewPool(std::shared_ptr<Driver> driver, ConnConfig config);

// The back end of a driver name in place of the real ones (hooks.h): the recording back end of
// testing.h goes in through here.
using DriverLookup = std::function<std::shared_ptr<Driver>(std::string_view name)>;

}  // namespace sqldb::driver
