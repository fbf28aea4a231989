#include "config/api/configrest/handlers.h"

namespace configrest {

// Answers status 200 with an empty body.
platform::Err Noop(rest::ResponseWriter&, rest::Request&) { return nullptr; }

}  // namespace configrest
