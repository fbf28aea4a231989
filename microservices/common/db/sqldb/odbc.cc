// The MS SQL Server back end over unixODBC and the FreeTDS driver.
//
// FreeTDS takes the server certificate's trust anchors ("ca file") and the encryption level only
// from its configuration file, never from the ODBC connection string. So the process points
// FreeTDS (FREETDSCONF, set by InitMsSqlDriver at start, when no other thread can read the
// environment) at a configuration file of its own held in memory, and each distinct server and TLS
// setting gets a section there, which the connection names. Sections are only ever appended, so a
// connection being set up on another thread never reads a section that changes under it.

#include <sql.h>
#include <sqlext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "microservices/common/db/sqldb/driver.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"

namespace sqldb::driver {
namespace {

// Created once and kept open for the life of the process, because FreeTDS reaches the file through
// this descriptor's number. A failed creation is remembered too: each later call returns the same
// -1.
int ConfigFd() {
  static const int fd = ::memfd_create("freetds.conf", MFD_CLOEXEC);
  return fd;
}

// The configuration section for one server and TLS setting.
platform::Result<std::string> Section(const ConnConfig& c) {
  // Guards both the map and the end offset, which must change together: two threads appending at
  // once would otherwise write over each other's section.
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, bool, std::string>, std::string> sections;
  // The header is 9 bytes long, so the first section starts right behind what InitMsSqlDriver
  // wrote at offset 0.
  static off_t end = 9;  // after "[global]\n"
  // These values are written into the configuration file as they are. A line break in the host
  // would start a setting of its own, and brackets or a semicolon have a meaning in that format.
  // The cast to unsigned keeps UTF-8 bytes above 0x7f from counting as negative and being refused
  // as control characters.
  for (const std::string* v : {&c.host, &c.port, &c.ca_file}) {
    for (char ch : *v) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == ';' || ch == '[' || ch == ']') {
        return platform::Fail(platform::NewError("mssql: invalid character in server settings"));
      }
    }
  }
  std::lock_guard lock(mu);
  auto key = std::make_tuple(c.host, c.port, c.encrypt, c.ca_file);
  // Equal settings share one section, so the file grows with the number of distinct settings and
  // not with the number of connections. User, password and database are not in the key because
  // they go in the connection string.
  if (auto it = sections.find(key); it != sections.end()) return it->second;
  const int fd = ConfigFd();
  if (fd < 0 || ::getenv("FREETDSCONF") == nullptr) {
    return platform::Fail(platform::NewError("mssql: driver configuration unavailable"));
  }
  // Entries are never erased, so the size gives a fresh number each time: "qel1", then "qel2".
  std::string name = "qel" + std::to_string(sections.size() + 1);
  std::string text = "[" + name + "]\n\thost = " + c.host + "\n";
  if (!c.port.empty()) text += "\tport = " + c.port + "\n";
  if (c.encrypt) {
    // An empty CA file selects FreeTDS's "system" setting, the trust store of the machine. The
    // host name is checked against the certificate in both cases.
    text += "\tencryption = require\n\tca file = " + (c.ca_file.empty() ? "system" : c.ca_file) +
            "\n\tcheck certificate hostname = yes\n";
  }
  // The offset and the map move on only after a complete write. After a failed or short one no
  // connection is given the name, and the next attempt starts at the same offset.
  if (::pwrite(fd, text.data(), text.size(), end) != static_cast<ssize_t>(text.size())) {
    return platform::Fail(platform::NewError("mssql: driver configuration unavailable"));
  }
  end += static_cast<off_t>(text.size());
  sections.emplace(key, name);
  return name;
}

// A connection-string value in braces. FreeTDS (1.3) ends a braced value at the first "}" that
// is followed by ";" and takes every other character as it is, "}}" included; so each braced
// value is followed by ";", and a value holding "};" cannot be passed at all.
platform::Result<std::string> Braced(std::string_view v) {
  if (v.find("};") != std::string_view::npos) {
    return platform::Fail(platform::NewError(
        "mssql: a connection value holding \"};\" cannot be passed to the driver"));
  }
  // A value may end in a brace: "ab}" becomes "{ab}};", where the first "}" is followed by another
  // "}" and only the second, before ";", closes the value.
  return "{" + std::string(v) + "};";
}

SQLHENV Environment() {
  // Shared by all connections and never freed. If the allocation fails, the null handle is kept,
  // and every later Connect reports the environment as unavailable.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{};
    // The ODBC version has to be declared before any connection handle is allocated from the
    // environment; the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// "mssql: <the driver's messages>", with the first native error number and SQLSTATE.
platform::Err Diagnostics(SQLSMALLINT type, SQLHANDLE h, bool* bad) {
  std::string text;
  std::string first_state;
  int first_number = 0;
  std::string last;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    std::string m(reinterpret_cast<char*>(msg));
    // The prefixes are removed in this order, so "[FreeTDS][SQL Server]Login failed" comes out as
    // "Login failed".
    for (std::string_view prefix : {"[FreeTDS]", "[SQL Server]"}) {
      if (m.starts_with(prefix)) m.erase(0, prefix.size());
    }
    std::string s(reinterpret_cast<char*>(state));
    if (first_state.empty()) first_state = s;
    // Takes the first number that is not zero, which may come from a later record than the state:
    // natives 0 and then 18456 give 18456 with the first record's SQLSTATE.
    if (first_number == 0) first_number = static_cast<int>(native);
    // SQLSTATE class 08 holds the connection exceptions, and HYT01 is an expired connection
    // timeout. Any record can set the flag, not just the first.
    if (bad && (s.starts_with("08") || s == "HYT01")) *bad = true;
    // Only a message equal to the one directly before it is dropped.
    if (m == last) continue;
    last = m;
    if (!text.empty()) text += "; ";
    text += m;
  }
  if (text.empty()) text = "unknown driver failure";
  return std::make_shared<DriverError>("mssql: " + text, first_number, first_state);
}

bool IsBinaryType(SQLSMALLINT t) {
  return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}
bool IsIntegerType(SQLSMALLINT t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT ||
         t == SQL_BIT;
}
// DECIMAL and NUMERIC are in none of these groups, so ReadRows returns them as text and no digit
// is lost to rounding.
bool IsFloatType(SQLSMALLINT t) { return t == SQL_FLOAT || t == SQL_REAL || t == SQL_DOUBLE; }

// Statement handle that frees itself.
struct Handle {
  // Null until an allocation succeeds, in which case the destructor has nothing to free. A copy
  // would free the same handle twice, so this is held in one place only.
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Handle() {
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// Parameter values bound to a statement until it has run.
class Params {
 public:
  platform::Err Bind(SQLHSTMT h, const Args& args, bool* bad) {
    // All three are sized before the first bind. The driver stores the addresses and reads them
    // when the statement executes, so the vectors may not grow and this object must live until
    // then.
    ints_.resize(args.size());
    floats_.resize(args.size());
    lens_.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      // ODBC numbers parameters from 1.
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      switch (v.kind()) {
        case Value::Kind::kNull:
          lens_[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                &lens_[i]);
          break;
        case Value::Kind::kInt:
          ints_[i] = v.int_value();
          // A fixed-size type needs no length; the slot only has to hold something other than
          // SQL_NULL_DATA.
          lens_[i] = 0;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints_[i],
                                0, &lens_[i]);
          break;
        case Value::Kind::kFloat:
          floats_[i] = v.float_value();
          lens_[i] = 0;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &floats_[i],
                                0, &lens_[i]);
          break;
        default: {
          const bool bytes = v.kind() == Value::Kind::kBytes;
          lens_[i] = static_cast<SQLLEN>(v.text().size());
          // A declared size of 0 is not valid for a variable-length type, so an empty value
          // declares 1 while its real length stays 0 in lens_.
          const SQLULEN size = v.text().empty() ? 1 : v.text().size();
          // Text goes in as UTF-8, as ClientCharset in Connect states, and is declared as a wide
          // type so that characters outside the server's code page survive. The size is the byte
          // count, which is never less than the number of characters: "é" is 2 bytes and 1
          // character. The data itself stays in the caller's Args.
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, bytes ? SQL_C_BINARY : SQL_C_CHAR,
                                bytes ? SQL_VARBINARY : SQL_WVARCHAR, size, 0,
                                const_cast<char*>(v.text().data()), lens_[i], &lens_[i]);
        }
      }
      if (!SQL_SUCCEEDED(rc)) return Diagnostics(SQL_HANDLE_STMT, h, bad);
    }
    return nullptr;
  }

 private:
  std::vector<SQLBIGINT> ints_;
  std::vector<double> floats_;
  std::vector<SQLLEN> lens_;
};

// Reads the current result set whole.
platform::Result<Rows> ReadRows(SQLHSTMT h, SQLSMALLINT ncols, bool* bad) {
  std::vector<std::string> columns;
  std::vector<SQLSMALLINT> types;
  for (SQLSMALLINT i = 1; i <= ncols; ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(h, i, name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    columns.emplace_back(reinterpret_cast<char*>(name));
    types.push_back(type);
  }
  std::vector<std::vector<Value>> rows;
  for (;;) {
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return platform::Fail(Diagnostics(SQL_HANDLE_STMT, h, bad));
    std::vector<Value> row;
    for (SQLSMALLINT i = 1; i <= ncols; ++i) {
      const bool binary = IsBinaryType(types[i - 1]);
      std::string data;
      bool null = false;
      char buf[4096];
      // Long values arrive in pieces, and the indicator tells how much was left before each call.
      // A text of 10000 bytes reports 10000, then 5905, then 1810, and adds 4095, 4095 and 1810
      // bytes.
      for (;;) {
        SQLLEN ind = 0;
        rc = SQLGetData(h, i, binary ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return platform::Fail(Diagnostics(SQL_HANDLE_STMT, h, bad));
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        // Text comes with a terminating NUL inside the buffer; binary data does not.
        const std::size_t room = binary ? sizeof buf : sizeof buf - 1;
        const std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room)
                                    ? room
                                    : static_cast<std::size_t>(ind);
        data.append(buf, got);
        // Plain success marks the last piece; success with information means the buffer was too
        // small and more is to come.
        if (rc == SQL_SUCCESS) break;
      }
      if (null) {
        row.emplace_back();
      } else if (binary) {
        row.push_back(Value::Bytes(std::move(data)));
      } else if (IsIntegerType(types[i - 1])) {
        long long n = 0;
        auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), n);
        // If the text is not wholly a number that fits, the value is kept as text instead of being
        // cut or dropped.
        row.push_back(ec == std::errc() && end == data.data() + data.size() ? Value(n)
                                                                            : Value(data));
      } else if (IsFloatType(types[i - 1])) {
        double d = 0;
        auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), d);
        row.push_back(ec == std::errc() && end == data.data() + data.size() ? Value(d)
                                                                            : Value(data));
      } else {
        row.push_back(Value(std::move(data)));
      }
    }
    rows.push_back(std::move(row));
  }
  return Rows(std::move(columns), std::move(rows));
}

// After a statement ran: the rows of its first result set, or its row count, reading every
// result so the connection is free again.
platform::Result<std::pair<ExecResult, Rows>> Collect(SQLHSTMT h, SQLRETURN rc, bool* bad) {
  // Only rows_affected is filled in by this back end; last_insert_id keeps its initial value.
  ExecResult r;
  Rows rows;
  bool have_count = false, have_rows = false;
  for (;;) {
    // SQL_NO_DATA can come from the execution itself, when an UPDATE or DELETE matched no row. It
    // is not an error, and the loop goes on to ask for further results.
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
      return platform::Fail(Diagnostics(SQL_HANDLE_STMT, h, bad));
    }
    if (rc != SQL_NO_DATA) {
      SQLSMALLINT ncols = 0;
      SQLNumResultCols(h, &ncols);
      // A result with columns is a row set; one without is a row count. The first of each kind is
      // kept, so a batch of an INSERT and a SELECT yields both.
      if (ncols > 0) {
        auto read = ReadRows(h, ncols, bad);
        if (!read) return platform::Fail(read.error());
        if (!have_rows) rows = std::move(*read);
        have_rows = true;
      } else if (!have_count) {
        SQLLEN count = 0;
        SQLRowCount(h, &count);
        r.rows_affected = count;
        have_count = true;
      }
    }
    // An error in a later statement of the batch surfaces here and is handled at the top of the
    // loop, so the whole call fails even though earlier results were read.
    rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) break;
  }
  // Closing the cursor lets a prepared statement run again. The parameters are unbound because
  // they point into a Params object that goes away when the caller returns.
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_RESET_PARAMS);
  return std::make_pair(r, std::move(rows));
}

class OdbcStmt final : public DriverStmt {
 public:
  // Takes ownership of the handle; the flag stays with the OdbcConn, which must outlive this
  // statement.
  OdbcStmt(SQLHSTMT h, bool* bad) : bad_(bad) { h_.h = h; }

  platform::Result<ExecResult> Exec(const Args& args) override {
    auto r = Run(args);
    if (!r) return platform::Fail(r.error());
    return r->first;
  }
  platform::Result<Rows> Query(const Args& args) override {
    auto r = Run(args);
    if (!r) return platform::Fail(r.error());
    return std::move(r->second);
  }

 private:
  platform::Result<std::pair<ExecResult, Rows>> Run(const Args& args) {
    // Declared outside the execution call so that the bound buffers last until Collect has
    // finished with the statement.
    Params params;
    if (platform::Err err = params.Bind(h_.h, args, bad_)) return platform::Fail(err);
    return Collect(h_.h, SQLExecute(h_.h), bad_);
  }

  Handle h_;
  bool* bad_;
};

class OdbcConn final : public DriverConn {
 public:
  explicit OdbcConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~OdbcConn() override {
    // ODBC refuses to free a connection handle that is still connected, so the disconnect comes
    // first.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  platform::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    auto r = Direct(query, args);
    if (!r) return platform::Fail(r.error());
    return r->first;
  }
  platform::Result<Rows> Query(std::string_view query, const Args& args) override {
    auto r = Direct(query, args);
    if (!r) return platform::Fail(r.error());
    return std::move(r->second);
  }

  platform::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view query) override {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) {
      return platform::Fail(Diagnostics(SQL_HANDLE_DBC, dbc_, &bad_));
    }
    std::string text(query);
    if (!SQL_SUCCEEDED(SQLPrepare(h, reinterpret_cast<SQLCHAR*>(text.data()),
                                  static_cast<SQLINTEGER>(text.size())))) {
      // The messages belong to the statement handle and vanish with it, so they are collected
      // before it is freed.
      platform::Err err = Diagnostics(SQL_HANDLE_STMT, h, &bad_);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return platform::Fail(err);
    }
    return std::unique_ptr<DriverStmt>(std::make_unique<OdbcStmt>(h, &bad_));
  }

  platform::Err Ping() override {
    // A full round trip through Direct, so a lost connection found here also sets bad_ through
    // Diagnostics.
    auto r = Direct("SELECT 1", {});
    return r ? nullptr : r.error();
  }

  bool Bad() const override { return bad_; }

 private:
  platform::Result<std::pair<ExecResult, Rows>> Direct(std::string_view query, const Args& args) {
    // Frees the statement on every return. The results have been read whole by then, so nothing
    // returned refers to it.
    Handle st;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st.h))) {
      return platform::Fail(Diagnostics(SQL_HANDLE_DBC, dbc_, &bad_));
    }
    Params params;
    if (platform::Err err = params.Bind(st.h, args, &bad_)) return platform::Fail(err);
    std::string text(query);
    SQLRETURN rc = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(text.data()),
                                 static_cast<SQLINTEGER>(text.size()));
    return Collect(st.h, rc, &bad_);
  }

  SQLHDBC dbc_;
  bool bad_ = false;
};

// Check is not overridden, so opening a pooled handle accepts any settings, and errors in them
// appear at the first Connect.
class FreeTdsDriver final : public Driver {
 public:
  platform::Result<std::unique_ptr<DriverConn>> Connect(const ConnConfig& c) override {
    // The driver opens the CA file by its path (a configured one, named by a request): it must
    // pass the checks of a named file first, so that a pipe or a device never holds the
    // connection.
    if (c.encrypt && !c.ca_file.empty()) {
      if (platform::Err err = platform::CheckNamedFile(c.ca_file)) return platform::Fail(err);
    }
    // Done before any handle is allocated, so a refusal has nothing to clean up.
    auto section = Section(c);
    if (!section) return platform::Fail(section.error());
    SQLHENV env = Environment();
    if (!env) return platform::Fail(platform::NewError("mssql: ODBC environment unavailable"));
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return platform::Fail(platform::NewError("mssql: ODBC connection handle unavailable"));
    }
    // The timeout applies during SQLDriverConnect and so has to be set before it; 0 leaves the
    // driver's default.
    if (c.connect_timeout.count() > 0) {
      SQLSetConnectAttr(
          dbc, SQL_ATTR_LOGIN_TIMEOUT,
          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(c.connect_timeout.count())), 0);
    }
    // Each item is the driver's own name with a braced value; nothing of the caller's text is
    // read as an item boundary.
    std::vector<std::pair<std::string, std::string>> items = {
        {"Servername", *section}, {"UID", c.user}, {"PWD", c.password}};
    if (!c.database.empty()) items.emplace_back("Database", c.database);
    items.insert(items.end(), c.options.begin(), c.options.end());
    std::string text = "DRIVER={FreeTDS};TDS_Version=7.4;ClientCharset=UTF-8;";
    for (const auto& [name, value] : items) {
      auto braced = Braced(value);
      if (!braced) {
        // The handle has no owner until OdbcConn takes it, so each failing return from here on
        // frees it by hand.
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        return platform::Fail(braced.error());
      }
      text += name + "=" + *braced;
    }
    // The completed connection string is not used. Cutting it to this small buffer only yields
    // success with information, which SQL_SUCCEEDED accepts.
    SQLCHAR out[16];
    SQLSMALLINT out_len = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                    static_cast<SQLSMALLINT>(text.size()), out, sizeof out,
                                    &out_len, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      platform::Err err = Diagnostics(SQL_HANDLE_DBC, dbc, nullptr);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return platform::Fail(err);
    }
    return std::unique_ptr<DriverConn>(std::make_unique<OdbcConn>(dbc));
  }
};

}  // namespace

std::shared_ptr<Driver> OdbcDriver() {
  static const auto driver = std::make_shared<FreeTdsDriver>();
  return driver;
}

}  // namespace sqldb::driver

namespace sqldb {

// Has to run before the first Connect, since Section fails while FREETDSCONF is unset. The
// variable is set last, once the file exists and has its header.
void InitMsSqlDriver() {
  const int fd = driver::ConfigFd();
  if (fd < 0) return;
  // The size less the terminating NUL is 9 bytes, the offset at which Section begins to append.
  static constexpr char kGlobal[] = "[global]\n";
  if (::pwrite(fd, kGlobal, sizeof kGlobal - 1, 0) < 0) return;
  // Opening this path opens the in-memory file itself: descriptor 5 gives "/proc/self/fd/5". It
  // works only while the descriptor stays open.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ::setenv("FREETDSCONF", path.c_str(), 1);
}

}  // namespace sqldb
