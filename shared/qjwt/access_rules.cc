/*
 * Holds the fixed tables that say which role each API path requires and which caller roles satisfy
 * that requirement. The paths are written compactly as groups, and BuildRules expands them into a
 * map from full path to rule. A check takes two steps: AccessRules gives the role a path requires,
 * then RoleHierarchy gives the set of roles that meet it. Both tables are built on first use and
 * are handed out as const references afterwards.
 */
#include "shared/qjwt/access_rules.h"

#include <initializer_list>
#include <string_view>

namespace qjwt {
namespace {

// One role and one path prefix shared by several names. The same prefix may appear in several rows
// with different roles: under "/api/v1/collector/", "setdefscncfg" needs "rootadmin", "scnrstart"
// needs "executeadmin" and "getdefscncfg" needs "readadmin".
struct Group {
  // Must be a key of RoleHierarchy; a role that is not there has no set of callers to satisfy it.
  std::string_view role;
  // Ends with a slash, because BuildRules joins prefix and name without putting anything between
  // them.
  std::string_view prefix;
  // The list does not own its elements. The array behind it lives as long as kGroups because it is
  // initialised there in place, so a list taken from a temporary Group must not be kept.
  std::initializer_list<std::string_view> names;
};

// Rows by required role and path prefix; every key is the prefix followed by one name.
// clang-format off
const Group kGroups[] = {
    // This service.
    {"executeadmin", "/api/v1/config/",
     {"configdependency", "validatecerts", "validatedependency", "configureqel",
      "loaddockerimages", "startqelservices", "getlocalip", "getqelconfiguration",
      "createchaincerts", "createservercerts", "restartservice", "enabledisableservice",
      "checkservicestatus", "qelconfigstatus", "qeldetailedconfigstatus", "qelconfigupdate",
      "initializekeysanddb", "getservercertsfromqel", "updatescaleconfig", "setdatascaleconfig",
      "runactivatescript", "rundockersubnetscript", "runactivatehascript", "healthcheck",
      "autofix", "ldapattribute", "updatedbcreds", "updatedbconnparam", "checkinfranodes", "ips",
      "updateprefixpath", "updateprefixpathinzk", "doespathexist"}},

    // The product's other services.
    {"rootadmin", "/api/v1/auth/user/",
     {"addrole", "deleterole", "listroles", "updaterole", "setldapconfig", "isproxyconfigured"}},
    {"rootadmin", "/api/v1/config/user/",
     {"setagtgconfig", "getagtspecconfig", "setagtspecconfig", "delagtspecconfig",
      "setdatascaleconfig"}},
    {"rootadmin", "/api/v1/collector/", {"setdefscncfg", "setagtscncfg", "delagtscncfg"}},
    {"rootadmin", "/api/v1/mgmt/",
     {"deletecloudaccount", "createrole", "deleterole", "updaterole"}},
    {"rootadmin", "/api/v1/policy/encrypt/", {"set_encryptconfig"}},

    {"executeadmin", "/api/v1/collector/", {"scnrstart", "scnrstop"}},
    {"executeadmin", "/api/v1/metadata/", {"forcedelete"}},
    {"executeadmin", "/api/v1/mgmt/",
     {"createcloudaccount", "updatecloudaccount", "createtier", "deletetier", "updatetier",
      "createagent", "deleteagent", "createpolicy", "deletepolicy", "updatepolicy", "runjob",
      "updatejob", "createcollection", "deletecollection", "updatecollection",
      "updatecollectionpolicy", "createacollectiontier", "setldapconfig", "setencryptconfig",
      "setsettings", "setqelloglevel", "updateqelconfig", "setagentloglevel", "setagentport"}},
    {"executeadmin", "/api/v1/policy/policies/", {"add", "delete", "modify"}},
    {"executeadmin", "/api/v1/policy/cloudaccounts/", {"add", "delete", "modify"}},
    {"executeadmin", "/api/v1/policy/tiers/",
     {"add", "delete", "modify", "trigger_job", "assign_recall"}},
    {"executeadmin", "/api/v1/policy/jobs/", {"mgmt_update_job_status"}},
    {"executeadmin", "/api/v1/dashboard/",
     {"setagtdashboardspecconfig", "delagtdashboardspecconfig", "setdefaultdashboardspecconfig"}},

    {"readadmin", "/api/v1/auth/user/",
     {"refauthtkn", "refreftkn", "invalreftkn", "getobjectdn", "getldapconfig", "isauthalive"}},
    {"readadmin", "/api/v1/config/user/",
     {"getagtgconfig", "getallagtspecconfig", "getdatascaleconfig"}},
    {"readadmin", "/api/v1/data/", {"isdataalive"}},
    {"readadmin", "/api/v1/collector/",
     {"getallagentscantatus", "getscannerrunstatus", "getallscncfg", "getdefscncfg",
      "getagtscncfg"}},
    {"readadmin", "/api/v2/collector/", {"isalive"}},
    {"readadmin", "/api/v1/metadata/", {"ismetadataalive"}},
    {"readadmin", "/api/v1/mgmt/",
     {"getacloudaccount", "getallcloudaccounts", "getatier", "getalltiers", "getatierstatus",
      "getalltierstatus", "getagent", "getallgents", "getservervolumes", "getcontextvolumes",
      "getapolicy", "getallpolicies", "getajob", "getalljobs", "getajobhistory",
      "getalljobhistories", "login", "logout", "refreshauthtoken", "refreshrefreshtoken",
      "getarole", "getallroles", "getacollection", "getallcollections", "getacollectiontier",
      "getallcollectiontiers", "getldapconfig", "getencryptconfig", "getsettings",
      "getqelloglevel", "getqelconfig", "getagentloglevel", "getagentport", "graphdata",
      "isauthalive", "isdataalive", "ispolicyalive", "ismetadataalive", "iscollectoralive",
      "isaggregatoralive", "isrepcollectoralive", "isrepaggregatoralive"}},
    {"readadmin", "/api/v1/mgmt/info/",
     {"scannerstatus", "volumes", "volumeshistory", "colduserdata"}},
    {"readadmin", "/api/v1/mgmt/stats/", {"hotcold"}},
    {"readadmin", "/api/v1/mgmt/summary/", {"requests"}},
    {"readadmin", "/api/v1/mgmt/reporting/", {"stat"}},
    {"readadmin", "/api/v1/mgmt/pertier/", {"moreinfo", "runid"}},
    {"readadmin", "/api/v1/policy/policies/", {"get_details", "get_list"}},
    {"readadmin", "/api/v1/policy/encrypt/", {"get_encryptconfig"}},
    {"readadmin", "/api/v1/policy/cloudaccounts/", {"get_details", "get_list"}},
    {"readadmin", "/api/v1/policy/tiers/",
     {"get_details", "get_list", "get_trv_list", "get_cloud_list", "get_list_latest_run",
      "trv_to_qelmigration"}},
    {"readadmin", "/api/v1/policy/agents/", {"get_list", "get_volume_list"}},
    {"readadmin", "/api/v1/policy/runs/", {"get_list", "get_details", "update_migration_stats"}},
    {"readadmin", "/api/v1/policy/", {"ispolicyalive"}},
    {"readadmin", "/report/", {"isaggregatoralive"}},
    {"readadmin", "/api/v1/dashboard/",
     {"getallagents", "runhealth", "getagentcount", "listagent", "getagtdashboardspecconfig",
      "getalldashboardspecconfig", "getdefaultdashboardspecconfig"}},

    {"server", "/api/v1/auth/srv/", {"refauthtkn", "refreftkn"}},
    {"server", "/api/v1/objects/",
     {"download_chunk", "upload_chunk", "delete_chunk", "delete_chunk_immediate", "detaileddata",
      "get_metadata", "put_metadata", "get_chunkinfo", "delete"}},
    {"server", "/api/v1/objects/upload_chunk/", {"commit", "commit_db", "commit_es"}},
    {"server", "/api/v1/collector/",
     {"detaileddata", "updatestatus", "volstatus", "volumesummary"}},
    {"server", "/api/v2/collector/",
     {"detaileddata", "scnregsiter", "setepoch", "removeepoch", "updatescannerrun", "updatestatus",
      "volstatus", "skipvolume", "volumesummary"}},
    {"server", "/api/v1/metadata/",
     {"updatemetadatatrv", "getfilepath", "getistrvprocessed", "setistrvprocessed"}},
    {"server", "/api/v1/policy/jobs/",
     {"agent_update_job_status", "agent_update_trv_migration_status"}},
    {"server", "/api/v1/policy/trvtiers/", {"agent_update_trv_tier"}},
    {"server", "/api/v1/policy/ttl/", {"update_ttl_info"}},
    {"server", "/api/v1/policy/agents/", {"register", "get_by_name"}},
    {"server", "/api/v1/policy/recall/", {"rate_limit_report"}},
    {"server", "/api/v1/policy/config/", {"get_params"}},
    {"server", "/api/v1/policy/integrity/", {"update_run_info"}},
    {"server", "/api/v1/dashboard/", {"register"}},
};
// clang-format on

constexpr size_t kRuleCount = 228;

// Expands the groups into one entry per path. The row for "/report/" becomes the key
// "/report/isaggregatoralive" with the rule {"f", "readadmin"}. Each rule built here has the flag
// "f" and a single role, so none of them extends to paths below its key.
std::unordered_map<std::string, AccessRule> BuildRules() {
  std::unordered_map<std::string, AccessRule> rules;
  // Makes room up front so that the map does not rehash while it fills. The number is a hint for
  // capacity: a different total of names still gives a complete map.
  rules.reserve(kRuleCount);
  // The order of rows matters if a path is listed twice: emplace leaves an existing key alone, so
  // the earlier row's role would stay in force.
  for (const auto& g : kGroups)
    for (auto name : g.names)
      rules.emplace(std::string(g.prefix) + std::string(name),
                    AccessRule{"f", std::string(g.role)});
  return rules;
}

}  // namespace

const std::unordered_map<std::string, AccessRule>& AccessRules() {
  // The language guarantees that a local static is initialised once, even when several threads
  // arrive together. Later calls return the same map, so callers may hold on to the reference
  // while the program runs.
  static const std::unordered_map<std::string, AccessRule> rules = BuildRules();
  return rules;
}

const std::unordered_map<std::string, std::unordered_set<std::string>>& RoleHierarchy() {
  // Read from the required role to the callers it admits: a "rootadmin" caller passes where
  // "readadmin" is required, but not the other way round. The lookup is a single step and follows
  // no chain, so each set must name the role itself and every role above it. "server" stands
  // apart: the admin roles do not satisfy it, and it satisfies none of them.
  static const std::unordered_map<std::string, std::unordered_set<std::string>> hierarchy = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  return hierarchy;
}

void InitAccessRules() {
  // The results are dropped on purpose: the calls matter for building the static tables, and
  // repeating them later changes nothing.
  AccessRules();
  RoleHierarchy();
}

}  // namespace qjwt
