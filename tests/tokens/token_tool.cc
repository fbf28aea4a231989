// Drives the token key store from the command line, for the tests that check it against
// independent implementations:
//   token_tool issue CERT KEY CLAIMS_JSON LIFETIME_SECONDS   -> the token
//   token_tool validate CERT KEY TOKEN                       ->
//   {"claims":..,"expired":..,"error":..}
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/qjwt/keystore.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: token_tool issue|validate CERT KEY ...\n";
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
    auto issued = qjwt::NewToken(qjwt::KeyStoreCertificate, claims,
                                 std::chrono::seconds(std::stoll(argv[5])));
    if (issued.err) {
      std::cerr << issued.err->Error() << "\n";
      return 1;
    }
    std::cout << issued.token << "\n";
    return 0;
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
