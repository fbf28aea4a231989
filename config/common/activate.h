#pragma once

// The product's activation scripts: an activation script, a container-network script given a
// subnet, and the activation script of the high-availability setup, each named by the request
// and run from the script directory through /bin/sh.

#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace common {

// The body of the activation and the high-availability activation routes.
struct ActivateScriptType {
  std::string ScriptName;

  template <class V>
  void Fields(V& v) {
    v("script_name", ScriptName);
  }
};

// The body of the container-network route.
struct NetworkScriptType {
  std::string ScriptName;
  std::string DockerSubnet;

  template <class V>
  void Fields(V& v) {
    v("ScriptName", ScriptName);
    v("DockerSubnet", DockerSubnet);
  }
};

// A name that stays inside the script directory: not empty, not "." or "..", no "/" and no NUL.
bool IsPlainScriptName(std::string_view name);

// Runs `/bin/sh <script>`. Fails when the name is not a plain file name ("ErrInvalidInput",
// nothing run), when the script is missing (its file error, logged "Activate script not found:
// ..."), or when the run fails or writes anything to standard error ("ErrInternalError" with the
// standard-error text and the run failure as cause, logged "Writing : ...").
platform::Err RunActivateScript(std::string_view name);

// Runs `/bin/sh <script> <subnet>`, the subnet passed even when empty. A subnet that begins with
// "-" or holds NUL, CR or LF or is longer than 4,096 bytes is "ErrInvalidInput", nothing run; other
// refusals and failures as RunActivateScript, the missing script logged "Docker subnet script not
// found: ...".
platform::Err RunDockerSubnetScript(std::string_view name, std::string_view subnet);

// Runs `/bin/sh <script>`; only its exit counts, not its standard error. Refusals and a missing
// script as RunActivateScript; a script that cannot start, exits non-zero or is killed fails
// with the plain run failure ("exit status 3"), the last two logged "Exit Status of <path> : <n>".
platform::Err RunHAActivateScript(std::string_view name);

}  // namespace common
