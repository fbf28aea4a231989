/*
 * Drives the log facility through its public calls and compares the text that arrives in an
 * unlinked temporary file or on a captured standard stream. Output, level and time zone belong to
 * the whole process, so a test sets up its own output before it logs, and what one test sets stays
 * in force until another changes it. One table of golden calls feeds both the file form and the
 * standard output form. Behaviour that ends the process, or that needs a process in which nothing
 * was logged yet, runs in a child through gtest's exit assertions. Level sources are faked with a
 * channel, so a test decides when a new level arrives.
 */
#include "shared/qlog/qlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qlog/line_text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An unlinked temporary file the log writes to.
class TempLog {
 public:
  // mkstemp replaces the X's in place, which is why the path is a writable array and not a
  // literal. Once unlinked, the file lives only as long as a descriptor refers to it, so nothing
  // is left behind even if the test process dies.
  TempLog() {
    char path[] = "/tmp/qlog_test.XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  // The log is not told that its descriptor goes away, so the next test has to set up an output of
  // its own before it logs a line.
  ~TempLog() { close(fd_); }
  int fd() const { return fd_; }
  // Reads with pread at its own offset, so the file position that the log's writes advance is not
  // moved and a test may read between two log calls. The loop ends at the end of the file (0) or
  // on an error (-1).
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }
  // getline drops the line feed and also accepts a last line without one, so a missing final line
  // feed does not show here; a test that cares looks at Text(). An empty file gives no lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  int fd_ = -1;
};

// Redirects a descriptor (standard output or error) into a TempLog while alive.
class FdCapture {
 public:
  // The flush sends text that stdio still buffers to the old target before the switch. The
  // duplicate keeps the original open, because dup2 closes what target_ referred to.
  explicit FdCapture(int target) : target_(target) {
    std::fflush(nullptr);
    saved_ = dup(target_);
    dup2(file_.fd(), target_);
  }
  ~FdCapture() { Restore(); }
  // Restores first: that flushes stdio into the file, so the text read afterwards is complete. It
  // also means a failed expectation on the result is printed to the real stream.
  std::string Release() {
    Restore();
    return file_.Text();
  }

 private:
  // Runs once, even when Release is followed by the destructor: saved_ is -1 after the first run.
  // The flush must come before dup2, or buffered text from the capture would end up on the
  // original stream.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, target_);
    close(saved_);
    saved_ = -1;
  }
  int target_;
  int saved_ = -1;
  // Outlives the destructor's call to Restore, since members are destroyed after the destructor
  // body.
  TempLog file_;
};

// Expects success for an unknown level name too: QlogInit then falls back to level error and still
// returns null. A non-empty level also keeps the level source out of play.
void InitFile(const TempLog& log, std::string level) {
  qlog::LogConfig config;
  config.Out = log.fd();
  config.Level = std::move(level);
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
}

// The C library takes up a changed TZ for certain only after tzset.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Expected times come from the platform's formatter, so the golden tests check which second is
// named and where it stands; the shape of the text is checked separately against a pattern.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return platform::FormatRFC3339Local(t);
}

// Counts how often its text form is built.
struct Counted {
  // A pointer, so that the const String() can count and copies of the value share one count.
  std::atomic<int>* builds;
  std::string String() const {
    ++*builds;
    return "counted";
  }
};

// A value whose text form logs a line of its own while the line naming it is being built.
struct Chatty {
  // The nested call runs while the outer message is half built in the thread's own buffer, so
  // MessageText has to give it a fresh one; sharing the buffer would mix "inner ..." into "outer
  // ...".
  std::string String() const {
    qlog::LogFields{}.Infof("inner %s", std::string(40, 'i'));
    return "chatty";
  }
};

// The call takes the fields as a parameter so that the same call can be run once for each output
// form.
struct GoldenCase {
  const char* name;
  std::function<void(const qlog::LogFields&)> call;
  std::string file_form;    // the line after "time=... ", without its line feed
  std::string stdout_form;  // the whole line without its line feed
};

std::vector<GoldenCase> GoldenCases() {
  const platform::Err boom = platform::NewError("boom");
  return {
      {"bare value", [](auto& lf) { lf.Infof("plain-word_1.2/3@a^b+c"); },
       "level=info msg=plain-word_1.2/3@a^b+c", R"(level="info" msg="plain-word_1.2/3@a^b+c")"},
      {"blank and equals", [](auto& lf) { lf.Infof("a b=c"); }, R"(level=info msg="a b=c")",
       R"(level="info" msg="a b=c")"},
      {"escapes", [](auto& lf) { lf.Errorf("q\" b\\ nl\n tab\t cr\r"); },
       R"(level=error msg="q\" b\\ nl\n tab\t cr\r")",
       R"(level="error" msg="q\" b\\ nl\n tab\t cr\r")"},
      {"control bytes and bad UTF-8", [](auto& lf) { lf.Warnf("%s", "\x01\x7f\xff"); },
       R"(level=warning msg="\x01\x7f\xff")", R"(level="warning" msg="\x01\x7f\xff")"},
      {"non-ASCII", [](auto& lf) { lf.Infof("%s", "é😀\u00a0\u200b\U000e0001"); },
       "level=info msg=\"é😀\\u00a0\\u200b\\U000e0001\"",
       "level=\"info\" msg=\"é😀\\u00a0\\u200b\\U000e0001\""},
      {"bracketed values",
       [boom](auto& lf) {
         // Values are joined by single blanks inside one pair of brackets. The null error becomes
         // <nil>, the map is written in key order although b was given first, and 1.7e9 takes the
         // exponent form 1.7e+09 while the int 42 stays plain.
         lf.Error("text", boom, platform::Err{}, std::vector<std::string>{"x", "y"},
                  std::map<std::string, int>{{"b", 2}, {"a", 1}}, 1.7e9, 42);
       },
       R"(level=error msg="[text boom <nil> [x y] map[a:1 b:2] 1.7e+09 42]")",
       R"(level="error" msg="[text boom <nil> [x y] map[a:1 b:2] 1.7e+09 42]")"},
      {"long texts",
       [](auto& lf) { lf.Infof("%s|%v|%s", std::string(300, 'a'), std::string(20, 'b'), "c d"); },
       "level=info msg=\"" + std::string(300, 'a') + "|" + std::string(20, 'b') + "|c d\"",
       "level=\"info\" msg=\"" + std::string(300, 'a') + "|" + std::string(20, 'b') + "|c d\""},
      {"no values", [](auto& lf) { lf.Info(); }, R"(level=info msg="[]")",
       R"(level="info" msg="[]")"},
      {"package functions", [](auto&) { qlog::Errorf("%d items", 3); },
       R"(level=error msg="3 items")", R"(level="error" msg="3 items")"},
      {"mistyped argument", [](auto& lf) { lf.Errorf("%d", "x"); },
       R"x(level=error msg="%!d(string=x)")x", R"x(level="error" msg="%!d(string=x)")x"},
  };
}

class GoldenLines : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { SetZone(GetParam()); }
  // The zone is process-wide, so it is put back for the tests that follow.
  void TearDown() override { SetZone("UTC"); }
};

TEST_P(GoldenLines, FileForm) {
  // The error's text would show up as a mismatch below, because the whole line is compared.
  const qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpInit, platform::NewError("not written")};
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    TempLog log;
    InitFile(log, "info");
    // The stamp carries whole seconds, so a call that crosses a second boundary may show either
    // the second before it or the one after. Both are accepted.
    const auto before = std::chrono::system_clock::now();
    c.call(lf);
    const auto after = std::chrono::system_clock::now();
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(log.Text().back(), '\n');
    const std::string line = lines[0];
    const bool in_time = line == "time=\"" + TimeText(before) + "\" " + c.file_form ||
                         line == "time=\"" + TimeText(after) + "\" " + c.file_form;
    EXPECT_TRUE(in_time) << line;
  }
}

TEST_P(GoldenLines, TimeCarriesTheZoneOffset) {
  const std::string zone = GetParam();
  // UTC is written as Z, other zones as a signed offset; the plus sign is escaped because this
  // text becomes part of a pattern. Kolkata has no daylight saving time, so +05:30 holds all year
  // round.
  const std::string offset = zone == "UTC" ? "Z" : "\\+05:30";
  TempLog log;
  InitFile(log, "info");
  qlog::Info("x");
  EXPECT_THAT(log.Text(), ::testing::MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:"
                                                  "[0-9]{2}:[0-9]{2}" +
                                                  offset + "\" level=info msg=\"\\[x\\]\"\n"));
}

INSTANTIATE_TEST_SUITE_P(Zones, GoldenLines, ::testing::Values("UTC", "Asia/Kolkata"));

// Leaves Out at -1, which selects standard output. The comparison covers the whole captured text,
// so a time key or a second line would fail it.
TEST(QlogStdout, EveryValueQuotedAndNoTime) {
  const qlog::LogFields lf;
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    FdCapture out(STDOUT_FILENO);
    qlog::LogConfig config;
    config.Level = "info";
    EXPECT_EQ(qlog::QlogInit(config), nullptr);
    c.call(lf);
    EXPECT_EQ(out.Release(), c.stdout_form + "\n");
  }
}

// The example of qlog.h as it stands there: the words as declared, and the three forms.
TEST(QlogFields, TheHeadersExample) {
  TempLog log;
  // Level debug is needed for the third call of the example to be written; it also adds a source
  // to each line, which is why the lines are searched for a part and not compared whole.
  InitFile(log, "debug");
  const std::string path = "/etc/x";
  const platform::Err err = platform::NewError("gone");
  // From here to the end of the block, the lines of qlog.h.
  {
    qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpInit, err};
    lf.Errorf("reading %s failed: %v", path, err);  // format forms
    lf.Error("reading failed", err);                // bracketed forms: "[reading failed <err>]"
    qlog::Debug();                                  // no values: "[]"
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"reading /etc/x failed: gone\""));
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=\"[reading failed gone]\""));
  EXPECT_THAT(lines[2], HasSubstr("level=debug msg=\"[]\""));
  // The words are kept as given and never written.
  const qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpInit};
  EXPECT_EQ(lf.Module, "QELCONFIG");
  EXPECT_EQ(lf.Operation, "INIT");
  EXPECT_EQ(lf.Err, nullptr);
  EXPECT_THAT(log.Text(), Not(HasSubstr("QELCONFIG")));
}

TEST(QlogSource, PresentExactlyAtDebugAndNamesTheCaller) {
  const qlog::LogFields lf;
  for (const char* level : {"debug", "trace", "info"}) {
    SCOPED_TRACE(level);
    TempLog log;
    InitFile(log, level);
    // The next two statements must stay directly below this one: the first log call is expected at
    // this number and the second at one more.
    const int line = __LINE__ + 1;
    lf.Infof("m");
    qlog::Info("p");
    // TEST turns the suite and test names into a class named Suite_Name_Test whose TestBody holds
    // the code, so renaming the test means changing this text. The file part has no directories.
    const std::string suffix =
        ":{anonymous}::QlogSource_PresentExactlyAtDebugAndNamesTheCaller_Test::TestBody:";
    const std::string method = "source=\"qlog_test.cc" + suffix + std::to_string(line) + "\"";
    const std::string function = "source=\"qlog_test.cc" + suffix + std::to_string(line + 1) + "\"";
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Trace is more detailed than debug yet carries no source, because the key belongs to debug
    // exactly and not to debug and above.
    if (std::string(level) == "debug") {
      EXPECT_THAT(lines[0], ::testing::EndsWith("level=info msg=m " + method));
      EXPECT_THAT(lines[1], ::testing::EndsWith("level=info msg=\"[p]\" " + function));
    } else {
      EXPECT_THAT(log.Text(), Not(HasSubstr("source=")));
    }
  }
}

TEST(QlogSource, QualifiedNames) {
  // Return type, parameters, trailing qualifiers, the template argument note and a lambda's own
  // part are dropped. The awkward inputs are those where a delimiter is not one: blanks inside the
  // template arguments of a return type, the first parentheses of operator(), and the < of
  // operator<.
  const struct {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void ns::F(int)", "ns::F"},
      {"virtual void Suite_Name_Test::TestBody()", "Suite_Name_Test::TestBody"},
      {"ns::F()::<lambda()>", "ns::F"},
      {"std::vector<int, std::allocator<int> > ns::C<T>::g() const [with T = int]", "ns::C<T>::g"},
      {"void S::operator()() const", "S::operator()"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"ns::C::C(int)", "ns::C::C"},
      {"void {anonymous}::Helper()", "{anonymous}::Helper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qlog::detail::QualifiedName(c.signature), c.name) << c.signature;
  }
}

TEST(QlogLevel, Names) {
  using L = qlog::Level;
  // An unknown name ends at level error. "info\n" and " info" are unknown because nothing is
  // trimmed, and so is the empty name here, although an empty level in LogConfig means asking the
  // level source.
  const struct {
    const char* name;
    L level;
    bool known;
  } cases[] = {
      {"panic", L::kPanic, true},  {"FATAL", L::kFatal, true},     {"Error", L::kError, true},
      {"warn", L::kWarning, true}, {"WARNING", L::kWarning, true}, {"Info", L::kInfo, true},
      {"debug", L::kDebug, true},  {"Debug", L::kDebug, true},     {"DEBUG", L::kDebug, true},
      {"trace", L::kTrace, true},  {"verbose", L::kError, false},  {"info\n", L::kError, false},
      {" info", L::kError, false}, {"", L::kError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLog log;
    // Starts at info so that the error line about an unknown name is admitted.
    InitFile(log, "info");
    const platform::Err err = qlog::SetLogLevel(c.name);
    EXPECT_EQ(qlog::CurrentLevel(), c.level);
    EXPECT_EQ(err == nullptr, c.known);
    if (c.known) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(" level=error msg=\"[Set to default log level Error]\"\n"));
    }
  }
}

TEST(QlogLevel, UnknownOptionWritesUnderTheLevelInForceThenError) {
  TempLog log;
  // With debug in force before the set-up, the complaint about "verbose" carries a source, while
  // the line logged afterwards has none. That difference shows the complaint is written before the
  // level drops to error, and by then already to the new output.
  EXPECT_EQ(qlog::SetLogLevel("debug"), nullptr);
  InitFile(log, "verbose");
  const qlog::LogFields lf;
  lf.Infof("not written");
  lf.Debugf("not written");
  lf.Errorf("written");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "time=\"[^\"]+\" level=error msg=\"\\[Set to default log level "
                            "Error\\]\" source=\"qlog.cc:qlog::SetLogLevel:[0-9]+\""));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" level=error msg=written"));
}

// An empty message drops the msg key altogether, so source follows level directly. A trailing line
// feed is escaped inside the quotes, so a message cannot break its line in two.
TEST(QlogLine, EmptyMessageAndTrailingLineFeed) {
  TempLog log;
  InitFile(log, "debug");
  qlog::LogFields lf;
  lf.Debugf("");
  lf.Errorf("ends\n");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("time=\"[^\"]+\" level=debug source=\"[^\"]+\""));
  EXPECT_THAT(lines[1], HasSubstr(" level=error msg=\"ends\\n\" source="));
}

// A line logged while another is being built is whole, and so is the other, after it.
TEST(QlogLine, ValueThatLogsWhileTheLineIsBuilt) {
  TempLog log;
  InitFile(log, "info");
  // Arguments are turned into text only while the message is being built, so the inner line is
  // finished and written before the outer one. The second call checks the same for the bracketed
  // form, which makes four lines out of two calls.
  qlog::LogFields{}.Infof("outer %v %s", Chatty{}, std::string(40, 'o'));
  qlog::Info("then", Chatty{});
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string inner = " level=info msg=\"inner " + std::string(40, 'i') + "\"";
  EXPECT_THAT(lines[0], ::testing::EndsWith(inner));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith(" level=info msg=\"outer chatty " + std::string(40, 'o') + "\""));
  EXPECT_THAT(lines[2], ::testing::EndsWith(inner));
  EXPECT_THAT(lines[3], ::testing::EndsWith(" level=info msg=\"[then chatty]\""));
}

// The level is checked before any value is turned into text, and a FirstValue holds only a
// reference, so a refused call costs no String() call. The admitted call at the end builds the
// text exactly once.
TEST(QlogGate, RefusedCallBuildsNothing) {
  std::atomic<int> builds{0};
  const Counted counted{&builds};
  TempLog log;
  InitFile(log, "error");
  const qlog::LogFields lf;
  lf.Info(counted);
  lf.Infof("%v", counted);
  lf.Debug("x", counted);
  qlog::Debugf("%v", counted);
  EXPECT_EQ(builds.load(), 0);
  EXPECT_EQ(log.Text(), "");
  lf.Error(counted);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"[counted]\""));
}

TEST(QlogWrite, ConcurrentLinesNeverInterleave) {
  TempLog log;
  InitFile(log, "info");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, 'a' to 'h' for eight threads; with more threads
      // the range in the pattern below must grow too.
      const std::string text(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) qlog::Info(text, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The back-reference demands 99 more copies of the first letter, so a line holding pieces of two
  // threads' texts does not match. Together with the count of 8 * 200 = 1600 lines this rules out
  // both mixed and lost lines.
  const std::regex shape("time=\"[^\"]+\" level=info msg=\"\\[([a-h])\\1{99} [0-9]+\\]\"");
  for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(QlogWrite, FailedWriteIsReportedOnStderr) {
  // On Linux each write to /dev/full fails with "no space left on device", which gives a
  // repeatable write error. The expected report names the path, although the log was given only a
  // descriptor.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  qlog::LogConfig config;
  config.Out = full;
  config.Level = "info";
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
  FdCapture err(STDERR_FILENO);
  qlog::Info("dropped");
  EXPECT_EQ(err.Release(), "Failed to write to log, write /dev/full: no space left on device\n");
  close(full);
}

TEST(QlogFatal, EndsTheProcessWithStatusOne) {
  for (const char* level : {"info", "error", "fatal"}) {
    SCOPED_TRACE(level);
    TempLog log;
    InitFile(log, level);
    // The exit happens in a forked child that writes through the inherited descriptor, so the
    // parent can read the line from its own TempLog. This relies on the "fast" death test style: a
    // re-executed child would create a file of its own.
    EXPECT_EXIT(qlog::LogFields{}.Fatalf("bye %d\n", 1), ::testing::ExitedWithCode(1), "");
    EXPECT_THAT(log.Text(), ::testing::EndsWith(" level=fatal msg=\"bye 1\\n\"\n"));
  }
}

TEST(QlogFatal, AtPanicNothingIsWrittenButTheProcessEnds) {
  TempLog log;
  InitFile(log, "panic");
  // Level panic does not admit fatal lines, so Fatalf passes on no message but still ends the
  // process with status 1.
  EXPECT_EXIT(qlog::LogFields{}.Fatalf("bye"), ::testing::ExitedWithCode(1), "");
  qlog::LogFields{}.Errorf("refused");
  EXPECT_EQ(log.Text(), "");
}

// A level source handing out a fixed first text and a channel for later ones.
struct FakeSource {
  // Channel and counter are held by shared pointers that the returned functions copy, so they stay
  // valid after this object, a local of the test, is gone; following a level lasts as long as the
  // process.
  std::shared_ptr<platform::Channel<std::string>> changes =
      std::make_shared<platform::Channel<std::string>>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<platform::Result<qlog::StoredLevel>()> Returning(std::string text) const {
    return [text, ch = changes, calls = calls]() -> platform::Result<qlog::StoredLevel> {
      ++*calls;
      return qlog::StoredLevel{text, ch};
    };
  }
  std::function<platform::Result<qlog::StoredLevel>()> Failing() const {
    return [calls = calls]() -> platform::Result<qlog::StoredLevel> {
      ++*calls;
      return platform::Fail(platform::NewError("zk: could not connect to a server"));
    };
  }
  // The follower takes a text only after applying the previous one, so a second send of the
  // same text returns once the first has been applied.
  void Apply(const std::string& text) const {
    // The second text may still be on its way to being applied when this returns. It sets the same
    // level again, but an unknown name can then write its error line twice, so tests look for that
    // line without counting it.
    changes->Send(text);
    changes->Send(text);
  }
};

TEST(QlogFollow, AppliesEveryStoredLevelItReceives) {
  const FakeSource source;
  TempLog log;
  qlog::LogConfig config;
  config.Out = log.fd();
  config.level_source = source.Returning("warning");
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kWarning);
  const qlog::LogFields lf;
  lf.Debugf("hidden");
  // From here on levels arrive through the channel alone: "info\n" is not trimmed and so ends at
  // error, "TRACE" is accepted in any case, and the source itself has been read only once at the
  // end.
  source.Apply("debug");
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kDebug);
  lf.Debugf("shown");
  source.Apply("info\n");
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kError);
  source.Apply("TRACE");
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kTrace);
  EXPECT_EQ(source.calls->load(), 1);
  const std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(text, HasSubstr("level=debug msg=shown source="));
  EXPECT_THAT(text, HasSubstr("msg=\"[Set to default log level Error]\""));
}

TEST(QlogFollow, UnreadableSourceFallsBackToDebugSilently) {
  const FakeSource source;
  TempLog log;
  // Starts from error so that finding debug afterwards can only come from the fallback.
  EXPECT_EQ(qlog::SetLogLevel("error"), nullptr);
  qlog::LogConfig config;
  config.Out = log.fd();
  config.level_source = source.Failing();
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kDebug);
  EXPECT_EQ(log.Text(), "");
  // Logging after the failed read must not try the source again; the count stays at 1.
  qlog::Debugf("later");
  EXPECT_EQ(source.calls->load(), 1);
  EXPECT_FALSE(source.changes->Receive(std::chrono::milliseconds(0)).has_value());
}

// The source would answer "debug", so both the level and the call count show that a given level
// wins without a read.
TEST(QlogFollow, GivenLevelNeverReadsTheSource) {
  const FakeSource source;
  TempLog log;
  qlog::LogConfig config;
  config.Out = log.fd();
  config.Level = "info";
  config.level_source = source.Returning("debug");
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kInfo);
  EXPECT_EQ(source.calls->load(), 0);
}

// The first call of a fresh process; run in a re-executed child so nothing was set up before.
class QlogFirstUse : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary anew for the child. A plain fork would inherit the
  // output and level that earlier tests had set up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The style is a process-wide flag, and the tests that read a child's lines from the parent's
  // file need "fast".
  void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(QlogFirstUse, FirstCallSetsUpStandardOutputAtDebug) {
  // Without QlogInit the first call sets up standard output at debug: every value is quoted, there
  // is no time, and a source is present. The child passes the captured text on to stderr, because
  // that is the stream EXPECT_EXIT matches.
  EXPECT_EXIT(
      {
        FdCapture out(STDOUT_FILENO);
        qlog::Info("first");
        std::fprintf(stderr, "%s", out.Release().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^level=\"info\" msg=\"\\[first\\]\" source=\"qlog_test.cc:[^\"]+TestBody:[0-9]+\"\n$");
}

// Sets up with a level source that logs itself and waits for a thread that logs, as the
// coordination store's reader may.
void SetUpWithLoggingSource() {
  TempLog log;
  qlog::LogConfig config;
  config.Out = log.fd();
  // The source logs from the thread doing the set-up and then waits for a second thread that logs.
  // If log calls waited for the set-up to finish, or started one themselves, this would hang or
  // recurse.
  config.level_source = []() -> platform::Result<qlog::StoredLevel> {
    qlog::Info("from the source");
    std::thread([] { qlog::Info("from a thread"); }).join();
    // The unknown name forces one more line once the source has returned, and the null channel
    // means no later levels follow.
    return qlog::StoredLevel{"verbose", nullptr};
  };
  EXPECT_EQ(qlog::QlogInit(config), nullptr);
  std::fprintf(stderr, "%s", log.Text().c_str());
  std::_Exit(0);
}

TEST_F(QlogFirstUse, CallsDuringSetUpDoNotStartAnother) {
  // The time and source keys on the first two lines show that calls made during the set-up already
  // go to the configured file, at debug. The error line comes last, and the anchors leave no room
  // for lines of a second set-up.
  EXPECT_EXIT(SetUpWithLoggingSource(), ::testing::ExitedWithCode(0),
              "^time=\"[^\"]+\" level=info msg=\"\\[from the source\\]\" source=\"[^\"]+\"\n"
              "time=\"[^\"]+\" level=info msg=\"\\[from a thread\\]\" source=\"[^\"]+\"\n"
              "time=\"[^\"]+\" level=error msg=\"\\[Set to default log level Error\\]\" "
              "source=\"[^\"]+\"\n$");
}

}  // namespace

namespace {

// Takes all that follows "msg=", quotes included. This gives just the message at level info; at
// debug the source would be part of it.
std::vector<std::string> Messages(const TempLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) out.push_back(line.substr(line.find("msg=") + 4));
  return out;
}

// A thread's kept lines go out together when it ends keeping them, or when another thread
// flushes them, after which its lines go out one by one; other threads write at once.
TEST(DeferredLinesTest, KeptUntilTheEndOrAFlushFromAnotherThread) {
  TempLog log;
  InitFile(log, "info");
  qlog::Errorf("before");
  auto lines = qlog::BeginDeferring();
  qlog::Errorf("one");
  qlog::Errorf("two");
  // Keeping lines is a matter of one thread: this one never began, so its line reaches the file
  // before "one" and "two", which were logged earlier.
  std::thread([] { qlog::Errorf("elsewhere"); }).join();
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"before", "elsewhere"}));
  qlog::EndDeferring();
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"before", "elsewhere", "one", "two"}));

  lines = qlog::BeginDeferring();
  qlog::Errorf("three");
  std::thread([&] { qlog::FlushDeferred(*lines); }).join();
  EXPECT_EQ(Messages(log).back(), "three");
  // After the flush this line is written at once, although EndDeferring has not been called yet.
  qlog::Errorf("four");
  EXPECT_EQ(Messages(log).back(), "four");
  qlog::EndDeferring();
  // Ending after a flush writes nothing again: before, elsewhere, one, two, three and four make
  // six.
  EXPECT_EQ(Messages(log).size(), 6u);
}

}  // namespace

namespace {

// Kept lines handed over are not written by qlog: the caller writes them (with other threads'
// lines) in one piece; the thread writes its later lines at once.
TEST(DeferredLinesTest, HandedOverLinesGoOutWhenTheCallerWritesThem) {
  TempLog log;
  InitFile(log, "info");
  qlog::BeginDeferring();
  qlog::Errorf("one");
  qlog::Errorf("two");
  std::string taken = qlog::TakeDeferred();
  EXPECT_TRUE(log.Text().empty());
  // Taking the lines also stops the keeping, so this line is written at once and stands in the
  // file ahead of the two logged before it.
  qlog::Errorf("after");
  std::string more;
  std::thread([&] {
    qlog::BeginDeferring();
    qlog::Errorf("other thread");
    // The join below makes this assignment visible to the main thread before it reads the string.
    more = qlog::TakeDeferred();
  }).join();
  qlog::WriteLines(taken + more);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"after", "one", "two", "\"other thread\""}));
  // With nothing being kept, taking gives an empty string and does not fail.
  EXPECT_EQ(qlog::TakeDeferred(), "");
}

}  // namespace
