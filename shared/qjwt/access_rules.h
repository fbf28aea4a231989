#pragma once

// The product-wide access-rule table and the role hierarchy. Both are filled once, by
// InitAccessRules at start (or at their first use, where nothing called it), and read without
// locks afterwards.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qjwt {

// Element 0 is the subpath flag ("t": the rule also covers paths one segment below its key),
// the rest are the required roles, any one of which admits the caller.
using AccessRule = std::vector<std::string>;

// Path -> rule; lookups are exact, case-sensitive.
const std::unordered_map<std::string, AccessRule>& AccessRules();

// Required role -> the caller roles that satisfy it.
const std::unordered_map<std::string, std::unordered_set<std::string>>& RoleHierarchy();

// Builds both tables; the entry point calls it at start, before the listener's threads, so that
// requests only ever read them.
void InitAccessRules();

}  // namespace qjwt
