/*
 * Serves environment variables from a process-wide table, copied from environ on first use and
 * guarded by a reader-writer lock. Later changes stay in the table: getenv does not see them, and
 * changes made through setenv after the copy do not show here.
 */
#include "shared/platform/os/env.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "shared/platform/text/strings.h"

extern char** environ;

namespace platform {
namespace {

struct Table {
  std::shared_mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars;
};

Table& Env() {
  // Never freed, so lookups still work while static objects are destroyed at exit; the static's
  // initialisation runs once even with several threads calling.
  static Table* table = [] {
    auto* t = new Table;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Splits at the first "=", so "A=b=c" gives A the value "b=c"; emplace keeps the first of
      // duplicate names.
      t->vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  Table& t = Env();
  std::shared_lock lock(t.mu);
  auto it = t.vars.find(name);
  if (it == t.vars.end()) return std::nullopt;
  // Copied while the lock is held, so the result outlives later changes.
  return it->second;
}

std::string GetEnv(std::string_view name) { return LookupEnv(name).value_or(""); }

std::string_view EnvValueFault(std::string_view value) {
  static_assert(kMaxEnvValue == 4096, "the text below names the bound");
  if (std::string_view fault = LineBreakFault(value); !fault.empty()) return fault;
  if (value.size() > kMaxEnvValue) return "is longer than 4096 bytes";
  return "";
}

Err SetEnv(std::string_view name, std::string_view value) {
  // Checked before locking, so a refused value leaves the old one in place.
  if (std::string_view fault = EnvValueFault(value); !fault.empty()) {
    return NewError("cannot set " + std::string(name) + ": the value " + std::string(fault));
  }
  Table& t = Env();
  std::unique_lock lock(t.mu);
  t.vars.insert_or_assign(std::string(name), std::string(value));
  return nullptr;
}

void UnsetEnv(std::string_view name) {
  Table& t = Env();
  std::unique_lock lock(t.mu);
  if (auto it = t.vars.find(name); it != t.vars.end()) t.vars.erase(it);
}

std::vector<std::string> EnvList() {
  Table& t = Env();
  std::shared_lock lock(t.mu);
  std::vector<std::string> out;
  out.reserve(t.vars.size());
  for (const auto& [k, v] : t.vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace platform
