#pragma once

// The SQL layer shared by the schema packages and the database check: a pooled database handle
// with exec, query, single-row query, prepared statements and ping, over MariaDB Connector/C for
// MySQL-family servers and unixODBC with FreeTDS for MS SQL Server.
//
//   auto db = sqldb::Open("mysql", config);        // no connection is made yet
//   if (!db) return db.error();
//   (*db)->SetMaxOpenConns(150);
//   if (auto err = (*db)->Ping()) ...              // the first connection
//   auto st = (*db)->Prepare("SELECT name FROM t WHERE id=?");   // prepared on the server now
//   auto rows = (*st)->Query({sqldb::Value(7)});
//   std::string name;
//   while (rows->Next()) if (auto err = rows->Scan(name)) ...
//
// Handles are shared pointers; every call is safe from several threads. A statement is prepared
// on each pooled connection it runs on and closed before that connection closes, so a statement
// never outlives its connection; closing the handle closes its idle connections at once and the
// busy ones when their call returns. Multi-statement text is never enabled for MySQL.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

namespace sqldb {

// The SQL dialect of a handle: 0 for a MySQL-family server, 1 for MS SQL Server.
enum DatastoreType : int { kMySQL = 0, kMsSql = 1 };

// One parameter or column value.
class Value {
 public:
  enum class Kind { kNull, kInt, kFloat, kText, kBytes };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(int v) : kind_(Kind::kInt), int_(v) {}
  Value(long v) : kind_(Kind::kInt), int_(v) {}
  Value(long long v) : kind_(Kind::kInt), int_(v) {}
  Value(unsigned v) : kind_(Kind::kInt), int_(v) {}
  Value(double v) : kind_(Kind::kFloat), float_(v) {}
  Value(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}
  Value(std::string v) : kind_(Kind::kText), text_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Value(const char* v) : kind_(Kind::kText), text_(v) {}
  // Binary data (BLOB, VARBINARY).
  static Value Bytes(std::string data) {
    Value v(std::move(data));
    v.kind_ = Kind::kBytes;
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  // The text or bytes of a text or bytes value.
  const std::string& text() const { return text_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
};

using Args = std::vector<Value>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// A result read whole from the server, walked with Next and Scan as database/sql rows are.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  // Moves to the next row; false after the last.
  bool Next();
  // Copies the current row's columns, in order, into the destinations (std::string, int64_t,
  // int, double, bool or std::optional of one of them for a NULL-able column). A NULL into a
  // plain destination fails as database/sql does ("sql: Scan error on column index 1, name
  // \"x\": converting NULL to string is unsupported").
  template <class... D>
  platform::Err Scan(D&... dest) const {
    std::size_t i = 0;
    platform::Err err;
    ((err ? void() : void(err = ScanOne(i++, dest))), ...);
    if (!err && i != CurrentRow().size()) err = CountMismatch(i);
    return err;
  }
  // The failure of reading the result; none for a result read whole.
  platform::Err Err() const { return nullptr; }
  // All rows, for tests and callers that take them as they are.
  const std::vector<std::vector<Value>>& AllRows() const { return rows_; }

 private:
  const std::vector<Value>& CurrentRow() const;
  platform::Err ScanOne(std::size_t i, std::string& d) const;
  platform::Err ScanOne(std::size_t i, int64_t& d) const;
  platform::Err ScanOne(std::size_t i, int& d) const;
  platform::Err ScanOne(std::size_t i, double& d) const;
  platform::Err ScanOne(std::size_t i, bool& d) const;
  template <class T>
  platform::Err ScanOne(std::size_t i, std::optional<T>& d) const {
    if (i < CurrentRow().size() && CurrentRow()[i].is_null()) {
      d.reset();
      return nullptr;
    }
    T v{};
    platform::Err err = ScanOne(i, v);
    if (!err) d = std::move(v);
    return err;
  }
  platform::Err CountMismatch(std::size_t given) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  std::size_t next_ = 0;  // index of the row Next moves to
};

// The first row of a query, or the query's failure; Scan of a result without rows fails with
// "sql: no rows in result set" (IsNoRows).
class Row {
 public:
  Row(platform::Err err) : err_(std::move(err)) {}
  Row(Rows rows) : rows_(std::move(rows)) {}
  template <class... D>
  platform::Err Scan(D&... dest) {
    if (err_) return err_;
    if (!rows_.Next()) return NoRows();
    return rows_.Scan(dest...);
  }
  platform::Err Err() const { return err_; }

 private:
  static platform::Err NoRows();
  platform::Err err_;
  Rows rows_;
};
bool IsNoRows(const platform::Err& err);

// A failure reported by a server or a driver, with its number (MySQL error number, SQL Server
// native error number) and SQLSTATE where the driver gives them.
class DriverError final : public platform::ErrorValue {
 public:
  DriverError(std::string text, int number, std::string sqlstate)
      : text_(std::move(text)), number_(number), sqlstate_(std::move(sqlstate)) {}
  std::string Error() const override { return text_; }
  int Number() const { return number_; }
  const std::string& SqlState() const { return sqlstate_; }

 private:
  std::string text_;
  int number_;
  std::string sqlstate_;
};
// The driver error behind err, or nullptr.
const DriverError* AsDriverError(const platform::Err& err);

// MySQL-family TLS: trust anchors, the one client certificate and the version limits. Built and
// checked by the connection settings, then handed to each connection that uses it.
struct TLSProfile {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  uint16_t min_version = 0x0303;  // protocol numbers as on the wire (TLS 1.2 = 0x0303)
  uint16_t max_version = 0x0304;
  // The server certificate must name the host dialled; its chain is always verified.
  bool verify_host = true;
};

// Everything a connection needs, item by item; never a text that is parsed again.
struct ConnConfig {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;  // empty: the server level, no database selected
  // MySQL family: TLS with this profile when set. tls_profile names the profile the settings
  // asked for ("custom"); a handle that names one without carrying it does not open.
  std::optional<TLSProfile> tls;
  std::string tls_profile;
  // MS SQL Server: an encrypted connection whose server certificate is verified against ca_file
  // (the system's trust store when empty) and the host name.
  bool encrypt = false;
  std::string ca_file;
  // MS SQL Server: further driver items from the known list (see settings.h), by driver name.
  std::vector<std::pair<std::string, std::string>> options;
  // Time allowed for the TCP connection and the login handshake.
  std::chrono::seconds connect_timeout{30};
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual platform::Result<ExecResult> Exec(const Args& args = {}) = 0;
  virtual platform::Result<Rows> Query(const Args& args = {}) = 0;
  Row QueryRow(const Args& args = {});
  // Closes the statement on every connection; later calls fail with "sql: statement is closed".
  // Closing again does nothing.
  virtual platform::Err Close() = 0;
  virtual const std::string& Text() const = 0;
};

class Db {
 public:
  virtual ~Db() = default;
  virtual platform::Result<ExecResult> Exec(std::string_view query, const Args& args = {}) = 0;
  virtual platform::Result<Rows> Query(std::string_view query, const Args& args = {}) = 0;
  Row QueryRow(std::string_view query, const Args& args = {});
  // Prepares the statement on a connection now, so a statement the server refuses (a missing
  // table) fails here.
  virtual platform::Result<std::shared_ptr<Stmt>> Prepare(std::string_view query) = 0;
  // Proves the server answers, connecting first when no connection is open.
  virtual platform::Err Ping() = 0;
  // Closes the idle connections and every statement on them; connections in use close when
  // their call returns. Later calls fail with "sql: database is closed". Closing again does
  // nothing.
  virtual platform::Err Close() = 0;
  // Pool limits: 0 (the default) means no limit on lifetime and open connections; at most 2 idle
  // connections are kept unless set (a value <= 0 keeps none).
  virtual void SetConnMaxLifetime(std::chrono::seconds d) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  virtual void SetMaxOpenConns(int n) = 0;
};

// A pooled handle for the driver "mysql" or "mssql"; nothing is connected yet. An unknown driver
// fails with `sql: unknown driver "x" (forgotten import?)`, a port other than 1 to 65535 with
// `sql: invalid port "119315"`.
platform::Result<std::shared_ptr<Db>> Open(std::string_view driver, const ConnConfig& config);

// Points the MS SQL Server driver at the process's own FreeTDS configuration file, an anonymous
// memory file to which each server's TLS settings are added (FREETDSCONF). It sets the
// environment, so it runs once at start, before any other thread: the entry point calls it, and
// so does a test program that connects to MS SQL Server. Without it, such a connection fails
// with "mssql: driver configuration unavailable".
void InitMsSqlDriver();

}  // namespace sqldb
