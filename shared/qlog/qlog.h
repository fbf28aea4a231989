#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shared/platform/text/channel.h"
#include "shared/platform/text/error.h"
#include "shared/qlog/value_text.h"

// The process-wide log facility. Lines are key=value text: time (log file only), level, msg
// and, while the level is debug exactly, source ("file:function:line" of the caller).
//
// Call sites read naturally:
//   qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpInit, err};
//   lf.Errorf("reading %s failed: %v", path, err);   // format forms
//   lf.Error("reading failed", err);                 // bracketed forms: "[reading failed <err>]"
//   qlog::Debug();                                   // no values: "[]"
// The caller's location is captured by the first parameter: a FormatString for the format
// forms, a FirstValue for the bracketed forms. Both convert implicitly from the argument and
// take std::source_location::current() as a defaulted constructor argument, which is
// evaluated where the conversion happens, i.e. at the log call.
namespace qlog {

// Module words.
inline constexpr std::string_view kModQel = "QEL";
inline constexpr std::string_view kModPolicy = "POLICY";
inline constexpr std::string_view kModQlog = "QLOG";
inline constexpr std::string_view kModRest = "REST";
inline constexpr std::string_view kModData = "DATA";
inline constexpr std::string_view kModDrest = "DREST";
inline constexpr std::string_view kModMgmt = "MGMT";
inline constexpr std::string_view kModMdata = "MDATA";
inline constexpr std::string_view kModUplAgent = "UPL-AGENT";
inline constexpr std::string_view kModCollection = "COLLECTION";
inline constexpr std::string_view kModAuth = "AUTH";
inline constexpr std::string_view kModArest = "AREST";
inline constexpr std::string_view kModCollectorRest = "COLLECTOR-REST";
inline constexpr std::string_view kModElasticsearch = "ELASTICSEARCH";
inline constexpr std::string_view kModAuthval = "AUTHVAL";
inline constexpr std::string_view kModMessageQueue = "MESSAGE QUEUE";
inline constexpr std::string_view kModReportAggregator = "REPORT-AGGREGATOR";
inline constexpr std::string_view kModEncrypt = "ENCRYPT";
inline constexpr std::string_view kModDatabase = "DATABASE";
inline constexpr std::string_view kModQelConfig = "QELCONFIG";
inline constexpr std::string_view kModConfig = "CONFIG";

// Operation words.
inline constexpr std::string_view kOpSetLogLevel = "SETLOGLEVEL";
inline constexpr std::string_view kOpInit = "INIT";
inline constexpr std::string_view kOpCreate = "CREATE";
inline constexpr std::string_view kOpModify = "MODIFY";
inline constexpr std::string_view kOpGet = "GET";
inline constexpr std::string_view kOpExecute = "EXECUTE";
inline constexpr std::string_view kOpRead = "READ";
inline constexpr std::string_view kOpDelete = "DELETE";
inline constexpr std::string_view kOpHandler = "HANDLER";
inline constexpr std::string_view kOpCrypt = "CRYPT";
inline constexpr std::string_view kOpListVol = "LISTVOL";
inline constexpr std::string_view kOpJobRun = "JOBRUN";
inline constexpr std::string_view kOpJwtToken = "JWTTOKEN";
inline constexpr std::string_view kOpJwtUToken = "JWTUTOKEN";
inline constexpr std::string_view kOpUserRoles = "USERROLES";
inline constexpr std::string_view kOpLdapConnection = "LDAPCONNECTION";
inline constexpr std::string_view kOpEsHandler = "ESHANDLER";
inline constexpr std::string_view kOpAuthval = "AUTHVAL";
inline constexpr std::string_view kOpAgentInfo = "AGENTINFO";
inline constexpr std::string_view kOpValidate = "VALIDATE";
inline constexpr std::string_view kOpLdap = "LDAP";
inline constexpr std::string_view kOpDatabase = "DATABASE";
inline constexpr std::string_view kOpDataScaleConfig = "DATASCALECONFIG";

// Levels in increasing order of detail; a level admits its own lines and those before it.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The stored level text and the channel on which later texts arrive (each one is applied
// for the life of the process). A null channel means nothing follows.
struct StoredLevel {
  std::string text{};
  std::shared_ptr<platform::Channel<std::string>> changes{};
};

struct LogConfig {
  // Open descriptor the lines are written to; -1 means standard output. The caller opens
  // and closes it; qlog only writes.
  int Out = -1;
  // A level name, or empty: take the level from level_source and follow it.
  std::string Level{};
  // Name of the program component; not used in lines.
  std::string Component{};
  // Reads the stored level (the entry point passes the coordination store's reader). Unset
  // counts as a failed read.
  std::function<platform::Result<StoredLevel>()> level_source{};
};

// Sets output, format and level; may run again at any time. Always succeeds.
platform::Err QlogInit(const LogConfig& config);

// Applies a level name (case-insensitive, nothing trimmed). An unknown name writes the error
// line "Set to default log level Error", sets level error and returns the parse failure.
platform::Err SetLogLevel(std::string_view name);

// The level in force.
Level CurrentLevel();

// The lines a thread logs while it serves one request, written out together: the calling
// thread's lines are kept from BeginDeferring until EndDeferring, which writes them in one
// write, so that a request's lines cost one write instead of one each. A thread that stays long
// in its request has them written by FlushDeferred from another thread, and from then on its
// lines go out one by one again, so no line waits long. Lines stay whole and in their order.
class DeferredLines;
// Starts keeping the calling thread's lines; the handle lets another thread flush them.
std::shared_ptr<DeferredLines> BeginDeferring();
// Writes what the calling thread kept and stops keeping.
void EndDeferring();
// Stops keeping and hands over what the calling thread kept, for the caller to write with
// WriteLines (together with other threads' kept lines).
std::string TakeDeferred();
// Writes whole lines in one write.
void WriteLines(std::string_view lines);
// Writes what the thread of the handle kept, and makes its later lines go out at once.
void FlushDeferred(DeferredLines& lines);

// A format string together with the location of the log call.
struct FormatString {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatString(
      const S& s, std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// The first value of a bracketed call together with the location of the log call. It keeps
// a reference only; the value is turned into text only when the line is written.
class FirstValue {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, FirstValue>)
      FirstValue(const T& value, std::source_location loc = std::source_location::current())
      : where(loc), value_(&value), append_(&AppendErased<T>) {}

  void AppendTo(std::string& out) const { append_(out, value_); }

  std::source_location where;

 private:
  template <class T>
  static void AppendErased(std::string& out, const void* p) {
    detail::AppendValue(out, *static_cast<const T*>(p));
  }
  const void* value_;
  void (*append_)(std::string&, const void*);
};

namespace detail {

// Makes sure logging is set up and tells whether the level admits `level`.
bool Admit(Level level);
void Write(Level level, const std::source_location& where, std::string_view msg);
[[noreturn]] void Fatal(const std::source_location& where, const std::string* msg);

// The text a log call builds its message in: the calling thread's own buffer, reused from line
// to line so that a message costs no allocation, or a fresh one while that buffer is in use (a
// value's text that logs a line of its own).
class MessageText {
 public:
  MessageText();
  ~MessageText();
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string* text_;
  std::string fresh_;
  bool borrowed_;
};

template <class... Rest>
void AppendBracketed(std::string& out, const FirstValue& first, const Rest&... rest) {
  out += '[';
  first.AppendTo(out);
  ((out += ' ', AppendValue(out, rest)), ...);
  out += ']';
}

template <class... Args>
void LogF(Level level, const FormatString& f, const Args&... args) {
  if (!Admit(level)) return;
  MessageText msg;
  AppendExpanded(msg.text(), f.text, args...);
  Write(level, f.where, msg.text());
}

template <class... Rest>
void LogV(Level level, const FirstValue& first, const Rest&... rest) {
  if (!Admit(level)) return;
  MessageText msg;
  AppendBracketed(msg.text(), first, rest...);
  Write(level, first.where, msg.text());
}

inline void LogEmpty(Level level, const std::source_location& where) {
  if (!Admit(level)) return;
  Write(level, where, "[]");
}

}  // namespace detail

// Module, operation and error of a call; none of them is written into the line.
struct LogFields {
  LogFields() = default;
  // The words as they are declared above (kModQelConfig, kOpInit), and the error if any.
  LogFields(std::string_view module, std::string_view operation, platform::Err err = nullptr)
      : Module(module), Operation(operation), Err(std::move(err)) {}

  std::string Module{};
  std::string Operation{};
  platform::Err Err{};

  template <class... Args>
  void Errorf(FormatString f, const Args&... args) const {
    detail::LogF(Level::kError, f, args...);
  }
  template <class... Args>
  void Warnf(FormatString f, const Args&... args) const {
    detail::LogF(Level::kWarning, f, args...);
  }
  template <class... Args>
  void Infof(FormatString f, const Args&... args) const {
    detail::LogF(Level::kInfo, f, args...);
  }
  template <class... Args>
  void Debugf(FormatString f, const Args&... args) const {
    detail::LogF(Level::kDebug, f, args...);
  }
  // Writes the fatal line (not at level panic) and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(FormatString f, const Args&... args) const {
    if (detail::Admit(Level::kFatal)) {
      const std::string msg = detail::Expand(f.text, args...);
      detail::Fatal(f.where, &msg);
    }
    detail::Fatal(f.where, nullptr);
  }

  template <class... Rest>
  void Error(FirstValue first, const Rest&... rest) const {
    detail::LogV(Level::kError, first, rest...);
  }
  void Error(std::source_location where = std::source_location::current()) const {
    detail::LogEmpty(Level::kError, where);
  }
  template <class... Rest>
  void Info(FirstValue first, const Rest&... rest) const {
    detail::LogV(Level::kInfo, first, rest...);
  }
  void Info(std::source_location where = std::source_location::current()) const {
    detail::LogEmpty(Level::kInfo, where);
  }
  template <class... Rest>
  void Debug(FirstValue first, const Rest&... rest) const {
    detail::LogV(Level::kDebug, first, rest...);
  }
  void Debug(std::source_location where = std::source_location::current()) const {
    detail::LogEmpty(Level::kDebug, where);
  }
};

template <class... Rest>
void Error(FirstValue first, const Rest&... rest) {
  detail::LogV(Level::kError, first, rest...);
}
inline void Error(std::source_location where = std::source_location::current()) {
  detail::LogEmpty(Level::kError, where);
}
template <class... Rest>
void Info(FirstValue first, const Rest&... rest) {
  detail::LogV(Level::kInfo, first, rest...);
}
inline void Info(std::source_location where = std::source_location::current()) {
  detail::LogEmpty(Level::kInfo, where);
}
template <class... Rest>
void Debug(FirstValue first, const Rest&... rest) {
  detail::LogV(Level::kDebug, first, rest...);
}
inline void Debug(std::source_location where = std::source_location::current()) {
  detail::LogEmpty(Level::kDebug, where);
}
template <class... Args>
void Errorf(FormatString f, const Args&... args) {
  detail::LogF(Level::kError, f, args...);
}
template <class... Args>
void Infof(FormatString f, const Args&... args) {
  detail::LogF(Level::kInfo, f, args...);
}
template <class... Args>
void Debugf(FormatString f, const Args&... args) {
  detail::LogF(Level::kDebug, f, args...);
}

}  // namespace qlog
