// Lists every route of the service with the request record its handler decodes, for the route
// fuzzer (fuzz/routes.py), which builds its bodies from this list:
//
//   fuzz_route_records   prints one JSON document to standard output:
//     {"routes": [{"number": 1, "name": "...", "path": "/api/v1/config/...",
//                  "token": "none" | "access" | "refresh" | "client_cert" | "admin_or_cert",
//                  "body": {"shape": "record" | "list" | "raw" | "none", "whole": bool,
//                           "type": <type>}}, ...],
//      "scripts": ["/opt/velmor/qel/bin/...", ...], "script_dir": "/opt/velmor/qel/bin/"}
//   where <type> is {"kind": "string" | "bool" | "bytes" | "any"}, {"kind": "int", "bits": 64,
//   "signed": true}, {"kind": "float", "bits": 64}, {"kind": "list", "items": <type>},
//   {"kind": "map", "values": <type>}, {"kind": "optional", "of": <type>} or
//   {"kind": "record", "fields": [{"key": "zk_uri", "type": <type>}, ...]}.
//
// Every route comes from its row (config/api/configrest/route_rows.h), which names the record its
// handler reads; the fields come from each record's own Fields(V&), so the list follows a record
// that changes.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/api/configrest/route_rows.h"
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

// What the row says its handler reads from the body.
template <class BodyT>
Body BodyOf() {
  using configrest::BodyShape;
  if constexpr (BodyT::kShape == BodyShape::kJson || BodyT::kShape == BodyShape::kWholeJson) {
    return Decoded<typename BodyT::Record>(BodyT::kShape == BodyShape::kWholeJson);
  } else if constexpr (BodyT::kShape == BodyShape::kStored) {
    return Raw<typename BodyT::Record>();
  } else {
    return None();
  }
}

const char* TokenName(configrest::Credential c) {
  switch (c) {
    case configrest::Credential::kNone:
      return "none";
    case configrest::Credential::kAccess:
      return "access";
    case configrest::Credential::kRefresh:
      return "refresh";
    case configrest::Credential::kClientCert:
      return "client_cert";
    case configrest::Credential::kAdminOrCert:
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
  Json routes = Json::array();
  configrest::ForEachRouteDecl([&routes](const auto& row) {
    const Body body = BodyOf<typename std::decay_t<decltype(row)>::BodyType>();
    Json described{{"shape", ShapeName(body.shape)}, {"whole", body.whole}};
    if (body.shape != Shape::kNone) described["type"] = body.type;
    routes.push_back(Json{{"number", row.number},
                          {"name", std::string(row.name)},
                          {"path", std::string(row.path)},
                          {"token", TokenName(row.credential)},
                          {"body", std::move(described)}});
  });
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
