// Lists every route of the service with the request record its handler decodes, for the route
// fuzzer (fuzz/routes.py), which builds its bodies from this list:
//
//   fuzz_route_records   prints one JSON document to standard output:
//     {"routes": [{"number": 1, "name": "...", "path": "/api/v1/config/...",
//                  "token": "none" | "access" | "refresh" | "admin_or_cert",
//                  "body": {"shape": "record" | "list" | "raw" | "none", "whole": bool,
//                           "type": <type>}}, ...],
//      "scripts": ["/opt/velmor/qel/bin/...", ...], "script_dir": "/opt/velmor/qel/bin/"}
//   where <type> is {"kind": "string" | "bool" | "bytes" | "any"}, {"kind": "int", "bits": 64,
//   "signed": true}, {"kind": "float", "bits": 64}, {"kind": "list", "items": <type>},
//   {"kind": "map", "values": <type>}, {"kind": "optional", "of": <type>} or
//   {"kind": "record", "fields": [{"key": "zk_uri", "type": <type>}, ...]}.
//
// The fields come from each record's own Fields(V&), so the list follows a record that changes.
// Which record a route decodes is said once below; a route of the table that is not named there
// (or named twice) makes the program fail, so a new route cannot be left out of the fuzzing.

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/api/configrest/routes.h"
#include "config/common/activate.h"
#include "config/common/checks.h"
#include "config/common/configure.h"
#include "config/common/dependency_config.h"
#include "config/common/directory.h"
#include "config/common/health.h"
#include "config/common/host.h"
#include "config/common/k3s.h"
#include "config/common/keys_db.h"
#include "config/common/login.h"
#include "config/common/readback.h"
#include "config/common/scale.h"
#include "config/common/services.h"
#include "config/common/status_file.h"
#include "shared/platform/json/base64.h"
#include "shared/platform/json/json.h"
#include "shared/platform/os/host_paths.h"

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json TypeOf();

// Collects a record's keys and field types through its Fields(V&).
class FieldLister {
 public:
  template <class F>
  void operator()(std::string_view key, F&, int = 0) {
    fields_.push_back(Json{{"key", std::string(key)}, {"type", TypeOf<F>()}});
  }
  Json fields() const { return fields_; }

 private:
  Json fields_ = Json::array();
};

template <class T>
Json TypeOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"kind", "bool"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"kind", "int"}, {"bits", sizeof(T) * 8}, {"signed", std::is_signed_v<T>}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"kind", "float"}, {"bits", sizeof(T) * 8}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"kind", "string"}};
  } else if constexpr (std::is_same_v<T, platform::Bytes>) {
    return {{"kind", "bytes"}};
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, Json>) {
    return {{"kind", "any"}};
  } else if constexpr (platform::json_detail::IsOptional<T>::value) {
    return {{"kind", "optional"}, {"of", TypeOf<typename T::value_type>()}};
  } else if constexpr (platform::fmt_detail::IsVector<T>::value) {
    return {{"kind", "list"}, {"items", TypeOf<typename T::value_type>()}};
  } else if constexpr (platform::fmt_detail::IsStringMap<T>::value) {
    return {{"kind", "map"}, {"values", TypeOf<typename T::mapped_type>()}};
  } else {
    static_assert(platform::JsonRecord<T>, "a field type the lister does not know");
    T record{};
    FieldLister lister;
    record.Fields(lister);
    return {{"kind", "record"}, {"fields", lister.fields()}};
  }
}

enum class Shape { kNone, kRecord, kList, kRaw };

struct Body {
  Shape shape = Shape::kNone;
  bool whole = false;  // the handler refuses data behind the first JSON value
  Json type;
};

template <class T>
Body Decoded(bool whole = false) {
  Json type = TypeOf<T>();
  const std::string kind = type["kind"];
  const bool list = kind == "list" || (kind == "optional" && type["of"]["kind"] == "list");
  return {list ? Shape::kList : Shape::kRecord, whole, std::move(type)};
}

// The bytes of the body are stored as sent; T is what the routes that read them back decode.
template <class T>
Body Raw() {
  return {Shape::kRaw, false, TypeOf<T>()};
}

Body None() { return {}; }

// Route number -> what its handler reads from the body.
std::map<int, Body> Bodies() {
  using namespace common;
  return {
      {1, Decoded<DependencyRequest>()},
      {2, Decoded<ValidateCertsRequest>()},
      {3, Decoded<ValidateDependencyRequest>()},
      {4, Decoded<ValidateLdapRequest>()},
      {5, Decoded<UpdateAllRequest>()},
      {6, None()},
      {7, None()},
      {8, None()},
      {9, Decoded<GetQelConfigRequest>()},
      {10, None()},
      {11, None()},
      {12, Decoded<CertInfoReq>()},
      {13, Decoded<ServiceName>()},
      {14, Decoded<ServiceName>()},
      {15, Decoded<ServiceName>()},
      {16, None()},
      {17, None()},
      {18, Raw<ConfigStatusSummary>()},
      {19, Decoded<ZkURI>(true)},
      {20, Decoded<ServerCertBundle>()},
      {21, Decoded<ScaleConfiguration>()},
      {22, Decoded<ScaleDataserverInfo>()},
      {23, Decoded<ActivateScriptType>()},
      {24, Decoded<NetworkScriptType>()},
      {25, Decoded<ActivateScriptType>()},
      {26, None()},
      {27, None()},
      {28, Decoded<QelServerContextCheck>()},
      {29, Decoded<DbUpdateRequest>()},
      {30, Decoded<DbUpdateConnParam>()},
      {31, None()},
      {32, None()},
      {33, Decoded<InPrePath>()},
      {34, Decoded<inzk::InPrePath>()},
      {35, Decoded<RefTokens>()},
      {36, Decoded<RefTokens>()},
      {37, Decoded<FsPath>()},
      {38, Decoded<MetaProperties>()},
      {39, None()},
      {40, Decoded<std::optional<std::vector<std::string>>>()},
      {41, None()},
      {42, None()},
  };
}

const char* TokenName(configrest::TokenStep t) {
  switch (t) {
    case configrest::TokenStep::kNone:
      return "none";
    case configrest::TokenStep::kAccess:
      return "access";
    case configrest::TokenStep::kRefresh:
      return "refresh";
    case configrest::TokenStep::kAdminOrCert:
      return "admin_or_cert";
  }
  return "?";
}

const char* ShapeName(Shape s) {
  switch (s) {
    case Shape::kNone:
      return "none";
    case Shape::kRecord:
      return "record";
    case Shape::kList:
      return "list";
    case Shape::kRaw:
      return "raw";
  }
  return "?";
}

}  // namespace

int main() {
  std::map<int, Body> bodies = Bodies();
  Json routes = Json::array();
  for (const configrest::RouteRow& row : configrest::RouteTable()) {
    auto it = bodies.find(row.number);
    if (it == bodies.end()) {
      std::fprintf(stderr, "route %d (%s) has no request record in the list\n", row.number,
                   std::string(row.path).c_str());
      return 1;
    }
    Json body{{"shape", ShapeName(it->second.shape)}, {"whole", it->second.whole}};
    if (it->second.shape != Shape::kNone) body["type"] = it->second.type;
    routes.push_back(Json{{"number", row.number},
                          {"name", std::string(row.name)},
                          {"path", std::string(row.path)},
                          {"token", TokenName(row.token)},
                          {"body", std::move(body)}});
    bodies.erase(it);
  }
  if (!bodies.empty()) {
    std::fprintf(stderr, "route %d of the list is not in the route table\n", bodies.begin()->first);
    return 1;
  }
  Json scripts = Json::array();
  for (std::string_view s :
       {platform::kDependencyScript, platform::kHealthTool, platform::kPrefixPathScript,
        platform::kDataMigratedCheck, platform::kExtServiceScript, platform::kActivateExtScript,
        platform::kScaleConfigScript, platform::kActivateQelScript}) {
    scripts.push_back(std::string(s));
  }
  Json out{{"routes", std::move(routes)},
           {"scripts", std::move(scripts)},
           {"script_dir", std::string(platform::kScriptDir)}};
  std::puts(out.dump().c_str());
  return 0;
}
