#pragma once

// The fixed paths of the host that the service reads, writes and runs, each named once. Every
// one of them is taken under the host root (HostPath) where it is used, except the two shells,
// which are always the host's own.

#include <string_view>

namespace platform {

// --- the product's settings directory ---
// The directory itself; a database-credential update keeps its key and credentials files in it.
inline constexpr std::string_view kEtcDir = "/etc/opt/velmor/qel/";
// The host configuration file other programs of the product read.
inline constexpr std::string_view kQelConfigFile = "/etc/opt/velmor/qel/config";
// The credentials directory the whole configuration keeps the key and credentials files in.
inline constexpr std::string_view kQelCredsDir = "/etc/opt/velmor/qel/.creds/";
// The certificates directory, as the key-pair loads look for it when given none, and as the
// routes pass it (files eprivatekey.pem and epublickey.pem); the fall-back when it is missing.
inline constexpr std::string_view kCertsDir = "/etc/opt/velmor/qel/certs";
inline constexpr std::string_view kKeyPairDir = "/etc/opt/velmor/qel/certs/";
inline constexpr std::string_view kFallbackCertsDir = "/certs";
// The server's certificate and key, which the listener serves and every client presents, and
// the CA file they are trusted by, installed by the whole-configuration operation.
inline constexpr std::string_view kServerCertFile = "/etc/opt/velmor/qel/certs/servercert.pem";
inline constexpr std::string_view kServerKeyFile = "/etc/opt/velmor/qel/certs/serverkey.pem";
inline constexpr std::string_view kCAFile = "/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem";
// The record of an installation of a new server certificate and key that is under way: the
// names of the installed files that new ones beside them are to replace.
inline constexpr std::string_view kServerPairRecord =
    "/etc/opt/velmor/qel/certs/.serverpair.install";
// The CA files that client certificates are verified against.
inline constexpr std::string_view kRootCADir = "/etc/opt/velmor/qel/certs/rootCAs/";
// The TLS settings of the listener: permitted cipher suites, and versions and groups.
inline constexpr std::string_view kCipherConfigFile = "/etc/opt/velmor/qel/cipher.config";
inline constexpr std::string_view kTlsConfigFile = "/etc/opt/velmor/qel/tls.config";
// The coordination-store digest credential: lines "user=" (default "qeluser") and "password="
// (no default).
inline constexpr std::string_view kDigestConfigFile = "/etc/opt/velmor/qel/zkdigest.config";
// The search-store check credential: lines "user=" and "password=" (the form of the
// coordination-store credential file), joined by ":" for the Basic header. Without both, the
// list check sends no Authorization header and logs that it does not.
inline constexpr std::string_view kOSCheckConfigFile = "/etc/opt/velmor/qel/oscheck.config";
// The report the health tool writes.
inline constexpr std::string_view kHealthReportFile = "/etc/opt/velmor/qel/health.json";
// The configuration status file a client stores.
inline constexpr std::string_view kConfigStatusFile =
    "/etc/opt/velmor/qel/configurationStatus.json";
// The broker's log-directory identity file.
inline constexpr std::string_view kBrokerIdentityFile =
    "/etc/opt/velmor/qel/kafka/kafka-logs/meta.properties";

// --- the product's programs and files ---
// Where the scripts named by requests live.
inline constexpr std::string_view kScriptDir = "/opt/velmor/qel/bin/";
inline constexpr std::string_view kDependencyScript = "/opt/velmor/qel/bin/dependency_config.sh";
// The health tool, run with "-web" (write the report) or "-autofix" (repair).
inline constexpr std::string_view kHealthTool = "/opt/velmor/qel/bin/qelhealth";
// The prefix-path script; it copies the product's configuration files to a prefix path.
inline constexpr std::string_view kPrefixPathScript = "/opt/velmor/qel/bin/cp2prefixpath.sh";
// Tells whether the data migration is done: exit status 0 of this program, run without
// arguments.
inline constexpr std::string_view kDataMigratedCheck = "/opt/velmor/qel/bin/qel_datamigrated.sh";
// The external-service script ("enableha", "start") and the activation script run after
// leaving the swarm.
inline constexpr std::string_view kExtServiceScript = "/opt/velmor/qel/bin/qel_ext_service.sh";
inline constexpr std::string_view kActivateExtScript = "/opt/velmor/qel/bin/activate_qel_ext.sh";
inline constexpr std::string_view kScaleConfigScript = "/opt/velmor/qel/bin/scale_config.sh";
// Loads the product's container images.
inline constexpr std::string_view kActivateQelScript = "/opt/velmor/qel/bin/activate_qel.sh";
// The static web tree the listener serves.
inline constexpr std::string_view kStaticDir = "/opt/velmor/qel/config/manageapp/";
// The service's log file when the options name none.
inline constexpr std::string_view kDefaultLogFile = "/var/opt/velmor/log/qel/qelconfiguration.log";

// --- the other services of the host ---
// The directory server's configuration.
inline constexpr std::string_view kDirectoryServerConf = "/etc/opt/velmor/Quillhaven/conf/yxt.conf";
// The cluster service's command files.
inline constexpr std::string_view kClusterConfigFile = "/admin/Velmor/Cluster/ClusterConfig.cmd";
inline constexpr std::string_view kClusterManageFile = "/admin/Velmor/Cluster/ClusterManage.cmd";
// The storage service's command file.
inline constexpr std::string_view kStorageCommandFile = "/_admin/Manage_VRK/manage.cmd";

// --- the system's own ---
inline constexpr std::string_view kMountTable = "/etc/mtab";
// The host's bundle of trust anchors.
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
// The shell the activation scripts run in, and the one the prefix-path script runs in.
inline constexpr std::string_view kScriptShell = "/bin/sh";
inline constexpr std::string_view kPrefixPathShell = "/usr/bin/sh";

}  // namespace platform
