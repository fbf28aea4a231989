#include "config/api/configrest/handlers.h"

// Handlers whose work is not built yet: each answers with the plain error "not implemented".
// A handler moves out of this file when it is built.

namespace configrest {
namespace {

platform::Err NotImplemented() { return platform::NewError("not implemented"); }

}  // namespace

platform::Err configureqel(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err getQelConfiguration(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err UpdateDbCreds(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }

}  // namespace configrest
