#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shared/platform/text/error.h"
#include "shared/qldap/conn.h"

namespace qldap {

// Replaces the connection made by Dial, for tests of the code above the client (usually with
// FakeConns over a FakeDirectory). nullptr restores the real client.
using Dialer = std::function<platform::Result<std::shared_ptr<Conn>>(std::string_view address,
                                                                     const DialOptions& options)>;
void SetDialerForTest(Dialer dialer);

// The real client, whatever the dialer: for a test dialer that changes the options (a shorter
// time-out) and dials for real.
platform::Result<std::shared_ptr<Conn>> DialReal(std::string_view address,
                                                 const DialOptions& options);

}  // namespace qldap
