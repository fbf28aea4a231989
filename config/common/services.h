#pragma once

// System services and product start: the service-manager calls behind the restart, enable or
// disable and status routes, the product start (units enabled in order, topics, target) and the
// loading of the product's container images.

#include <array>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace common {

// The body of the three service-manager routes.
struct ServiceName {
  std::string Service;
  std::string Action;

  template <class V>
  void Fields(V& v) {
    v("service", Service);
    v("action", Action);
  }
};

// The product's units, enabled in this order by the product start.
inline constexpr std::array<std::string_view, 12> kProductUnits = {
    "pyx-qel-fluentbit.service",     "pyx-qel-auth.service",       "pyx-qel-policy.service",
    "pyx-qel-data.service",          "pyx-qel-metadata.service",   "pyx-qel-mgmt.service",
    "pyx-qel-collector.service",     "pyx-qel-aggregator.service", "pyx-qel-repcollector.service",
    "pyx-qel-repaggregator.service", "pyx-qel-gateway.service",    "pyx-dashboard.service",
};
// Started once every unit is enabled and the topics exist.
inline constexpr std::string_view kProductTarget = "pyx-qel-server.target";
// Created by the product start, in this order.
inline constexpr std::array<std::string_view, 4> kProductTopics = {
    "ReportingEvents", "InsightsEvents", "CloudAccounts", "EncryptionPolicy"};

// A unit name the service manager accepts: letters, digits and "@._:-", not beginning with
// "-", ending in a unit type suffix (".service", ".target", ...) with a name before it.
bool IsUnitName(std::string_view name);

// Runs `systemctl <action> -- <service>`. The action is one of restart, start, stop, reload,
// try-restart. Succeeds only when systemctl exits 0 and writes nothing to standard error.
// A service that is no unit name or another action is "ErrInvalidInput" with nothing run; a
// failed run is "ErrInternalError" with the standard-error text as message and the run failure
// (when there is one) as cause.
platform::Err RestartService(std::string_view service, std::string_view action);

// Runs `systemctl <action> -- <service>` with the action enable or disable. Succeeds when
// systemctl exits 0, whatever it writes to standard error. Refusals and failures as for
// RestartService.
platform::Err EnableDisableService(std::string_view service, std::string_view action);

// Runs `systemctl is-active -- <service>`. Succeeds when systemctl exits 0 and its standard
// output without its trailing line feeds is "active". Refusals and failures as for
// RestartService; an exit 0 with another output is "ErrInternalError" without a cause.
platform::Err CheckServiceStatus(std::string_view service);

// Enables the product units in order, creates the product topics and starts the product target;
// stops at the first failure (a plain run failure, or the topic creation's error), keeping what
// was done before it.
platform::Err StartQelServices();

// Runs the container-image script with no arguments and its output discarded. A missing script
// is its file error with nothing run; a failed run is the run failure.
platform::Err LoadDockerImages();

}  // namespace common
