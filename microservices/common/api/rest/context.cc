/*
 * Gives each request a scope that ends by deadline or by cancellation. WithContext builds it from
 * the "timeout" form value, stores it in the request before the inner handler runs, and cancels it
 * when that handler is left. Handlers further in reach it through GetContext, which throws if no
 * wrapper stored one. The deadline is kept on two clocks: the steady one decides when the scope
 * ends, the wall one is only printed.
 */
#include "microservices/common/api/rest/context.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "microservices/common/api/rest/form.h"
#include "shared/platform/os/scope_guard.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qlog/qlog.h"

namespace rest {
namespace {

// Local wall time as "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed).
std::string WallTimeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. At -1 ns,
  // secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // Trailing zeros go, so 500000000 prints as ".5". The trimming loop stops before the point
  // because a nonzero fraction has a nonzero digit.
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

// t + d, held at the ends of the clock's range instead of overflowing (a "timeout" may be
// anything up to about 292 years either way).
template <class TimePoint>
TimePoint AddSaturated(TimePoint t, std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  long long base = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long sum = 0;
  // The sum can only overflow in the direction of d, so the sign of d picks the end of the range.
  if (__builtin_add_overflow(base, static_cast<long long>(d.count()), &sum))
    sum = d.count() > 0 ? std::numeric_limits<long long>::max()
                        : std::numeric_limits<long long>::min();
  // The cast is needed because a clock's own duration may be coarser than nanoseconds.
  return TimePoint(std::chrono::duration_cast<typename TimePoint::duration>(nanoseconds(sum)));
}

// a - b in nanoseconds, held at the ends of the range.
std::chrono::nanoseconds SubSaturated(RequestContext::Clock::time_point a,
                                      RequestContext::Clock::time_point b) {
  using std::chrono::nanoseconds;
  long long x = std::chrono::duration_cast<nanoseconds>(a.time_since_epoch()).count();
  long long y = std::chrono::duration_cast<nanoseconds>(b.time_since_epoch()).count();
  long long diff = 0;
  // The true difference has the sign of x compared with y, which tells the end to hold at.
  if (__builtin_sub_overflow(x, y, &diff))
    diff = x > y ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  return nanoseconds(diff);
}

}  // namespace

Context RequestContext::New(std::optional<std::chrono::nanoseconds> timeout) {
  auto ctx = std::make_shared<RequestContext>();
  // Both deadlines are set together or not at all; String relies on this when it reads
  // wall_deadline_ after testing only deadline_.
  if (timeout) {
    ctx->deadline_ = AddSaturated(Clock::now(), *timeout);
    ctx->wall_deadline_ = AddSaturated(std::chrono::system_clock::now(), *timeout);
  }
  return ctx;
}

bool RequestContext::Done() const {
  if (cancelled_.load()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::string RequestContext::String() const {
  std::string out = "context.Background";
  if (deadline_) {
    // Goes negative once the deadline has passed.
    std::chrono::nanoseconds left = SubSaturated(*deadline_, Clock::now());
    out += ".WithDeadline(" + WallTimeText(*wall_deadline_) + " [" +
           platform::FormatDuration(left) + "])";
  }
  out += ".WithCancel";
  return out;
}

const Context& GetContext(Request& r) {
  // The result refers to the request's own slot, so a later SetRequestContext changes what a kept
  // reference shows; copy the Context to hold on to it.
  if (r.values.context == nullptr) throw AbortRequest("Can't find ctx");
  return r.values.context;
}

void SetRequestContext(Request& r, Context ctx) { r.values.context = std::move(ctx); }

Handler WithContext(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    std::optional<std::chrono::nanoseconds> timeout;
    const std::string text = FormValue(r, "timeout");
    if (!text.empty()) {
      // A "timeout" that does not parse is ignored, and the request runs without a deadline.
      if (auto d = platform::ParseDuration(text)) timeout = *d;
    }
    Context ctx = RequestContext::New(timeout);
    // Declared after ctx, so it runs while ctx still exists, and also when inner throws. Whoever
    // kept a copy of the context then sees Done() return true.
    const platform::ScopeGuard cancel([&ctx] { ctx->Cancel(); });
    qlog::LogFields{qlog::kModRest, qlog::kOpHandler}.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n",
                                                             static_cast<const void*>(&r),
                                                             kRequestContextKey, *ctx);
    SetRequestContext(r, ctx);
    inner(w, r);
  };
}

}  // namespace rest
