// The MySQL-family back end over MariaDB Connector/C.

#include <mysql.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "microservices/common/db/sqldb/driver.h"
#include "shared/platform/os/scope_guard.h"
#include "shared/platform/text/format.h"

namespace sqldb::driver {
namespace {

// Connector/C numbers of a lost or unusable connection.
bool LostConnection(unsigned number) {
  // Besides a lost link this counts 2014: once the client and server disagree about whose turn it
  // is, later commands on that connection fail too, so the connection is as unusable as a dropped
  // one.
  return number == 2006 /* CR_SERVER_GONE_ERROR */ || number == 2013 /* CR_SERVER_LOST */ ||
         number == 2055 /* CR_SERVER_LOST_EXTENDED */ ||
         number == 2014 /* CR_COMMANDS_OUT_OF_SYNC */;
}

// "Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'".
platform::Err MakeError(unsigned number, const char* sqlstate, const char* message) {
  // Each of the two C strings may be null. An empty state leaves out the parentheses, so number
  // 2013 without a state gives "Error 2013: " followed by the message.
  std::string state = sqlstate ? sqlstate : "";
  std::string text = "Error " + std::to_string(number);
  if (!state.empty()) text += " (" + state + ")";
  text += ": ";
  text += message ? message : "";
  return std::make_shared<DriverError>(std::move(text), static_cast<int>(number), std::move(state));
}

// Builds the comma-separated list that the connector's TLS version option takes. Both ends are
// inclusive: min 0x0302 with max 0x0303 gives "TLSv1.1,TLSv1.2", and a range that covers no entry
// of the table gives an empty string.
std::string TlsVersions(uint16_t min, uint16_t max) {
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"}, {0x0304, "TLSv1.3"}};
  std::string out;
  for (const auto& [v, name] : kNames) {
    if (v < min || v > max) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// Character set 63 is MySQL's "binary" set. Numeric and date columns report it as well, so the set
// alone does not mark raw bytes and the type has to be one of the string or blob types too.
bool IsBinaryField(const MYSQL_FIELD& f) {
  return f.charsetnr == 63 && (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_TINY_BLOB ||
                               f.type == MYSQL_TYPE_MEDIUM_BLOB || f.type == MYSQL_TYPE_LONG_BLOB ||
                               f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_VAR_STRING ||
                               f.type == MYSQL_TYPE_VARCHAR);
}

// DECIMAL is deliberately absent here and in IsFloatField: it falls through to text in ColumnValue
// and so keeps every digit.
bool IsIntegerField(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsFloatField(const MYSQL_FIELD& f) {
  return f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE;
}

// A column value from its text form as the server sent it.
Value ColumnValue(const MYSQL_FIELD& f, const char* data, unsigned long length) {
  // A null pointer is SQL NULL. An empty string arrives as a non-null pointer with length 0 and
  // goes on to become an empty value.
  if (!data) return Value();
  std::string text(data, length);
  // BIGINT UNSIGNED stays text for the whole column, whatever the value, because it can reach
  // 18446744073709551615 and long long ends at 9223372036854775807. The smaller unsigned types
  // fit: INT UNSIGNED ends at 4294967295.
  if (IsIntegerField(f) && !(f.flags & UNSIGNED_FLAG && f.type == MYSQL_TYPE_LONGLONG)) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number counts only if the parse used up the whole text. Otherwise control falls through
    // and the column is returned as text, so nothing is cut off silently.
    if (ec == std::errc() && end == text.data() + text.size()) return Value(n);
  }
  if (IsFloatField(f)) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(d);
  }
  if (IsBinaryField(f)) return Value::Bytes(std::move(text));
  return Value(std::move(text));
}

// Parameter buffers for one execution; they must stay put while the statement runs.
struct ParamBinds {
  // One slot per argument in each vector, all sized in the constructor. The binds hold addresses
  // of elements in the other vectors, so none of these may grow afterwards, and a copy of this
  // struct would still point into the original.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> floats;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  explicit ParamBinds(const Args& args)
      : binds(args.size()),
        ints(args.size()),
        floats(args.size()),
        lengths(args.size()),
        nulls(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      // Zeroed fields carry meaning to the connector: a null is_null pointer says the value is not
      // NULL, and is_unsigned 0 makes the 64-bit integers signed.
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      switch (v.kind()) {
        case Value::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          nulls[i] = 1;
          b.is_null = &nulls[i];
          break;
        case Value::Kind::kInt:
          ints[i] = v.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::kFloat:
          floats[i] = v.float_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &floats[i];
          break;
        case Value::Kind::kText:
        case Value::Kind::kBytes:
          b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // The text is not copied: the bind points into the caller's Args, which must therefore
          // outlive the execution. The cast is needed only because MYSQL_BIND takes a non-const
          // pointer; an input parameter is just read.
          b.buffer = const_cast<char*>(v.text().data());
          lengths[i] = v.text().size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
      }
    }
  }
};

// Owns the statement handle and closes it. The bad flag belongs to the MariaConn that prepared it,
// so a loss noticed here shows in that connection's Bad(), and the connection must outlive the
// statement.
class MariaStmt final : public DriverStmt {
 public:
  MariaStmt(MYSQL* m, bool* bad, MYSQL_STMT* st) : m_(m), bad_(bad), st_(st) {}
  ~MariaStmt() override { mysql_stmt_close(st_); }

  platform::Result<ExecResult> Exec(const Args& args) override {
    if (platform::Err err = Run(args)) return platform::Fail(err);
    ExecResult r;
    // A statement that returns rows (a SELECT run through Exec) has them read and dropped.
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(st_)) {
      mysql_free_result(meta);
      // Unread rows would leave the connection busy, and the next command on it would fail with
      // 2014, which LostConnection treats as the end of the connection.
      mysql_stmt_store_result(st_);
      mysql_stmt_free_result(st_);
    }
    r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st_));
    r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st_));
    return r;
  }

  platform::Result<Rows> Query(const Args& args) override {
    if (platform::Err err = Run(args)) return platform::Fail(err);
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    // No metadata means the statement produces no result set, as with an UPDATE. That is a success
    // with empty Rows, not an error.
    if (!meta) return Rows();
    // The guard covers every return below. The fields pointer taken further down points into this
    // metadata, so it has to stay allocated until the last row is converted.
    const platform::ScopeGuard meta_free([meta] { mysql_free_result(meta); });
    my_bool update_max = 1;
    // Must come before mysql_stmt_store_result: only with this attribute does storing the result
    // work out max_length for each column, from which the buffers below are sized.
    mysql_stmt_attr_set(st_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(st_) != 0) return platform::Fail(Failure());
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> columns;
    for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      // The extra byte keeps the buffer from being empty when a column holds only NULLs or empty
      // strings. A column whose longest value is "hello" gets 6 bytes.
      buffers[i].resize(fields[i].max_length + 1);
      // Asking for strings whatever the column type makes the connector convert each value to
      // text, so prepared and plain queries share ColumnValue and yield the same kinds of value.
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      // Each fetch overwrites the length and null flag of every column, so they describe the
      // current row only and are read before the next fetch.
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (n > 0 && mysql_stmt_bind_result(st_, binds.data()) != 0) {
      // The error is taken before the result is freed, since a later call on the handle can reset
      // its error state.
      platform::Err err = Failure();
      mysql_stmt_free_result(st_);
      return platform::Fail(err);
    }
    std::vector<std::vector<Value>> rows;
    for (;;) {
      int rc = mysql_stmt_fetch(st_);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is a failure. A truncation report is a different code and passes on to the row
      // loop, where the lengths are compared with the buffers.
      if (rc == 1) {
        platform::Err err = Failure();
        mysql_stmt_free_result(st_);
        return platform::Fail(err);
      }
      std::vector<Value> row;
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        if (lengths[i] > buffers[i].size()) {  // not expected after max_length, but be safe
          buffers[i].resize(lengths[i]);
          binds[i].buffer = buffers[i].data();
          binds[i].buffer_length = buffers[i].size();
          mysql_stmt_fetch_column(st_, &binds[i], i, 0);
        }
        row.push_back(ColumnValue(fields[i], buffers[i].data(), lengths[i]));
      }
      rows.push_back(std::move(row));
    }
    mysql_stmt_free_result(st_);
    return Rows(std::move(columns), std::move(rows));
  }

 private:
  // Reads the error from the statement handle, which keeps its own number, state and message apart
  // from those of the connection.
  platform::Err Failure() {
    unsigned number = mysql_stmt_errno(st_);
    if (LostConnection(number)) *bad_ = true;
    return MakeError(number, mysql_stmt_sqlstate(st_), mysql_stmt_error(st_));
  }

  platform::Err Run(const Args& args) {
    // mysql_stmt_bind_param reads one bind per placeholder without knowing the array's size, so a
    // short list would be read past its end. Two placeholders and one argument give "sql: expected
    // 2 arguments, got 1", and nothing is sent.
    const unsigned long expected = mysql_stmt_param_count(st_);
    if (expected != args.size()) {
      return platform::Errorf("sql: expected %d arguments, got %d", static_cast<int>(expected),
                              static_cast<int>(args.size()));
    }
    // Lives until this function returns, which is after mysql_stmt_execute has read the buffers.
    // Each run binds afresh, so no address from an earlier run is used.
    ParamBinds params(args);
    if (!args.empty() && mysql_stmt_bind_param(st_, params.binds.data()) != 0) return Failure();
    if (mysql_stmt_execute(st_) != 0) return Failure();
    return nullptr;
  }

  MYSQL* m_;
  bool* bad_;
  MYSQL_STMT* st_;
};

// Takes over a connected handle and closes it at the end. Prepared statements hold the address of
// bad_, so the object has to stay in place while they exist.
class MariaConn final : public DriverConn {
 public:
  explicit MariaConn(MYSQL* m) : m_(m) {}
  ~MariaConn() override { mysql_close(m_); }

  platform::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    // Arguments travel as bound parameters of a temporary prepared statement and never become part
    // of the SQL text. The statement closes on return, by which time its result has been read in
    // full.
    if (!args.empty()) {
      auto st = Prepare(query);
      if (!st) return platform::Fail(st.error());
      return (*st)->Exec(args);
    }
    if (mysql_real_query(m_, query.data(), query.size()) != 0) return platform::Fail(Failure());
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    // mysql_store_result returns null both for a statement without rows and for a failed read; the
    // error number tells the two apart.
    if (mysql_errno(m_) != 0) return platform::Fail(Failure());
    ExecResult r;
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
    return r;
  }

  platform::Result<Rows> Query(std::string_view query, const Args& args) override {
    if (!args.empty()) {
      auto st = Prepare(query);
      if (!st) return platform::Fail(st.error());
      return (*st)->Query(args);
    }
    if (mysql_real_query(m_, query.data(), query.size()) != 0) return platform::Fail(Failure());
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) {
      if (mysql_errno(m_) != 0) return platform::Fail(Failure());
      return Rows();
    }
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> columns;
    for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name);
    std::vector<std::vector<Value>> rows;
    // The whole result is already in client memory, so a null row here means the end and not a
    // lost connection.
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> row;
      // The length is passed along because a value may contain NUL bytes; r[i] is null for SQL
      // NULL.
      for (unsigned i = 0; i < n; ++i) row.push_back(ColumnValue(fields[i], r[i], lengths[i]));
      rows.push_back(std::move(row));
    }
    // Only now may the result go, since both the rows and the fields point into it. The names and
    // values were copied out.
    mysql_free_result(res);
    return Rows(std::move(columns), std::move(rows));
  }

  platform::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view query) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return platform::Fail(Failure());
    if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
      // The failure sits on the new statement, not on the connection, so Failure() would read the
      // wrong handle. All three parts are read before the statement is closed.
      unsigned number = mysql_stmt_errno(st);
      if (LostConnection(number)) bad_ = true;
      platform::Err err = MakeError(number, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
      mysql_stmt_close(st);
      return platform::Fail(err);
    }
    return std::unique_ptr<DriverStmt>(std::make_unique<MariaStmt>(m_, &bad_, st));
  }

  platform::Err Ping() override {
    if (mysql_ping(m_) != 0) return Failure();
    return nullptr;
  }

  bool Bad() const override { return bad_; }

 private:
  platform::Err Failure() {
    unsigned number = mysql_errno(m_);
    if (LostConnection(number)) bad_ = true;
    return MakeError(number, mysql_sqlstate(m_), mysql_error(m_));
  }

  MYSQL* m_;
  // Goes from false to true and is never reset: a connection once found lost stays unusable.
  bool bad_ = false;
};

class MariaDriver final : public Driver {
 public:
  platform::Err Check(const ConnConfig& c) override {
    // A profile name without a resolved profile means the name is unknown. Refusing it when the
    // handle is opened reports the mistake before any connection is tried.
    if (!c.tls_profile.empty() && !c.tls) {
      return platform::NewError("invalid value / unknown config name: " + c.tls_profile);
    }
    return nullptr;
  }

  platform::Result<std::unique_ptr<DriverConn>> Connect(const ConnConfig& c) override {
    static std::once_flag library_once;
    // Library initialisation is not thread-safe, and mysql_init would otherwise trigger it by
    // itself, possibly on two threads at once.
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) return platform::Fail(platform::NewError("mysql: out of memory"));
    // Always TCP: Connector/C would take "localhost" as its unix socket otherwise.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned timeout = static_cast<unsigned>(c.connect_timeout.count());
    // The option counts in seconds; with 0 it is not set and the connector's own default holds.
    if (timeout > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // No LOAD DATA LOCAL: a server must not be able to ask for client files.
    my_bool no_local = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local);
    // Never the clear-text plugins (mysql_clear_password, and PAM's dialog, which sends the
    // password as typed): a server that asks for one gets no password.
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH,
                   "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password");
    std::string versions;
    if (c.tls) {
      const TLSProfile& t = *c.tls;
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, t.ca_file.c_str());
      if (!t.cert_file.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, t.cert_file.c_str());
      if (!t.key_file.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, t.key_file.c_str());
      versions = TlsVersions(t.min_version, t.max_version);
      if (!versions.empty()) mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, versions.c_str());
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      // With a CA file the chain is always verified; this adds the check of the host name.
      my_bool verify_host = t.verify_host ? 1 : 0;
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_host);
    }
    unsigned port = 0;
    // A port that is empty or does not start with a digit leaves 0, which makes the connector use
    // its default port.
    std::from_chars(c.port.data(), c.port.data() + c.port.size(), port);
    // Each item goes as its own argument; no client flags, so multi-statements stay off.
    if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(),
                            c.database.empty() ? nullptr : c.database.c_str(), port, nullptr, 0)) {
      // The error text lives in the handle, so it is copied out before mysql_close releases it.
      platform::Err err = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      mysql_close(m);
      return platform::Fail(err);
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MariaConn>(m));
  }
};

}  // namespace

// One instance serves the whole process, built on the first call. MariaDriver has no fields, so
// pools sharing it share no connection state.
std::shared_ptr<Driver> MariaDbDriver() {
  static const auto driver = std::make_shared<MariaDriver>();
  return driver;
}

}  // namespace sqldb::driver
