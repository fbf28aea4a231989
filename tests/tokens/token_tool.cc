// Drives the token key store from the command line, for the tests that check it against
// independent implementations and for local runs (scripts/run-local):
//   token_tool issue CERT KEY CLAIMS_JSON LIFETIME_SECONDS   -> the token
//   token_tool validate CERT KEY TOKEN                       ->
//   {"claims":..,"expired":..,"error":..}
//   token_tool access CERT KEY SUBJECT_DN                    -> an access token with the claims
//   and lifetime of one that a directory login gives the entry SUBJECT_DN
#include <uuid/uuid.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/qjwt/keystore.h"

namespace {

// Access tokens of a directory login: a random "jti", type "uauth", the entry's DN and uid
// number, the role "executeadmin", 120 seconds.
constexpr std::chrono::seconds kAccessLifetime{120};

std::string RandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

int Issue(const qjwt::Claims& claims, std::chrono::seconds lifetime) {
  auto issued = qjwt::NewToken(qjwt::KeyStoreCertificate, claims, lifetime);
  if (issued.err) {
    std::cerr << issued.err->Error() << "\n";
    return 1;
  }
  std::cout << issued.token << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: token_tool issue|validate|access CERT KEY ...\n";
    return 2;
  }
  const std::string command = argv[1];
  if (auto err = qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, argv[2], argv[3])) {
    std::cerr << err->Error() << "\n";
    return 1;
  }
  if (command == "issue" && argc == 6) {
    qjwt::Claims claims;
    const nlohmann::json given = nlohmann::json::parse(argv[4]);
    for (const auto& [k, v] : given.items()) claims[k] = v;
    return Issue(claims, std::chrono::seconds(std::stoll(argv[5])));
  }
  if (command == "access" && argc == 5) {
    return Issue({{"jti", RandomUUID()},
                  {"type", "uauth"},
                  {"uid", ""},
                  {"sub", argv[4]},
                  {"roles", "executeadmin"}},
                 kAccessLifetime);
  }
  if (command == "validate" && argc == 5) {
    auto checked = qjwt::ValidateToken(qjwt::KeyStoreCertificate, argv[4]);
    nlohmann::json out = {{"expired", checked.expired}, {"claims", nullptr}, {"error", nullptr}};
    if (checked.claims) out["claims"] = *checked.claims;
    if (checked.err) out["error"] = checked.err->Error();
    std::cout << out.dump() << "\n";
    return 0;
  }
  std::cerr << "unknown command\n";
  return 2;
}
