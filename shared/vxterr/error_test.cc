/*
 * Pins down the coded errors as seen from outside: the user message and HTTP status of each code,
 * the text and detail built from message and causes, and the way added context nests. The expected
 * messages are written out in full rather than taken from the code table, so a change of wording
 * there must be repeated here. Most cases raise an error with New, possibly wrap it, and then
 * compare Error(), Message() or the reply record. The rest check that coded, peer-service and
 * plain errors can be told apart through the base pointer.
 */
#include "shared/vxterr/error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "shared/platform/json/json.h"

namespace vxterr {
namespace {

// A code text becomes a code only explicitly: a misspelt literal handed to New does not compile.
static_assert(!std::is_convertible_v<const char*, ErrorCodeT>);
// The same for std::string, so a message passed in the place of the code is rejected as well.
static_assert(!std::is_convertible_v<std::string, ErrorCodeT>);
// Guards against the two checks above passing merely because the constructor is gone: the explicit
// route from a literal has to stay open.
static_assert(std::is_constructible_v<ErrorCodeT, const char*>);

// One expected row: the code text, its user message and its HTTP status. The code is held as plain
// text so that the tests go through the explicit constructor, as a code read from elsewhere would.
struct CodeCase {
  const char* code;
  const char* message;
  int status;
};

// Every entry of the code table with the status its code yields.
const CodeCase kTable[] = {
    {"ErrAccessDenied", "Access denied", 401},
    {"ErrAddingAgentFailed", "An error occurred while adding a new agent", 500},
    {"ErrAddingChunkFailed", "An error occurred while adding the chunk information to database",
     500},
    {"ErrAgentFailedRequest", "Agent failed to process the request", 500},
    {"ErrAgentModificationNotAllowed", "Unable to modify the agent for the existing tier", 500},
    {"ErrAgentResponseError", "An error occurred while reading the response from the agent", 500},
    {"ErrAgentResponseInvalidFormat", "Agent responded with invalid data format", 500},
    {"ErrClAccountInUse",
     "Unable to perform the operation because the cloud account is already in use.", 500},
    {"ErrClTierInUse", "Unable to perform the operation because the cloud tier is already in use",
     500},
    {"ErrCollectionCreationFailed", "Unable to create collection", 500},
    {"ErrCollectionTierCreationFailed", "Unable to create collection tier", 500},
    {"ErrCollectionTierInUse", "Collection tier is already in use", 500},
    {"ErrConfigNotFound", "Unable to find the configuration information in config store", 500},
    {"ErrConfigReadFailed", "An error occurred while reading the configuration", 500},
    {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store",
     500},
    {"ErrContactingAgentFailed", "An error occurred when contacting the agent", 500},
    {"ErrContactingDashAgentFailed", "An error occurred when contacting the dashboard agent", 500},
    {"ErrContactingAuthService", "An error occured while contacting the authentication service",
     500},
    {"ErrContactingPolicyService", "An error occured while contacting the policy service", 500},
    {"ErrConatactingCollectorService", "An error occured while contacting the collector service",
     500},
    {"ErrContactingDashboardService", "An error occured while contacting the dashboard service",
     500},
    {"ErrConnectingQELService", "Unable to connect to QEL server", 500},
    {"ErrDBAccessFailed", "An unknown error occurred while accessing the database", 429},
    {"ErrDBCorrupted",
     "The database is either corrupt or incompatible data is stored in the database", 500},
    {"ErrDBUpdateFailed", "An error occurred while updating the database", 429},
    {"ErrUpdatingServiceAccountFile", "An error occurred while updating the service account file",
     500},
    {"ErrDuplicateAgent", "Agent is already registered to QEL", 500},
    {"ErrDuplicateClAccount",
     "Unable to register the cloud account because the cloud account name already exists", 500},
    {"ErrDuplicateClTier", "A cloud tier with same agent name and volume name already exists", 500},
    {"ErrDuplicateCollection", "The collection name already exists", 500},
    {"ErrDuplicatePolicy", "A policy with this name already exists", 500},
    {"ErrOSAccessFailed", "An unknown error occurred while accessing the analytics engine", 500},
    {"ErrOSInitFailed", "An error occurred during initialization of analytics engine", 500},
    {"ErrOSPerformQueryFailed", "An unknown error occurred while querying the analytics engine",
     500},
    {"ErrOSUpdateFailed", "An error occurred while updating the analytics engine", 500},
    {"ErrIncorrectClAccount", "Enter the valid cloud account URI", 500},
    {"ErrInitDBFailed", "An error occurred during initialization of database", 500},
    {"ErrInputError", "An error occurred while reading the input request", 400},
    {"ErrInternalError", "An internal error occurred", 500},
    {"ErrInvalidAgeRule", "Age rule in policy is invalid", 500},
    {"ErrInvalidBucketName", "Specify a valid bucket name for the cloud account selected", 500},
    {"ErrCloudServerNotReachable", "Unable to contact Cloud server", 500},
    {"ErrInvalidCred", "Invalid credentials", 500},
    {"ErrReloginRequired", "Unable to find valid LDAP connection for the admin, relogin required.",
     500},
    {"ErrInvalidDN", "Invalid DN", 403},
    {"ErrInvalidFileNameRule", "File name rule in policy is invalid", 500},
    {"ErrInvalidFileSizeRule", "File size rule in policy is invalid", 500},
    {"ErrInvalidGroup", "Invalid group", 500},
    {"ErrInvalidInput", "Input data is invalid", 400},
    {"ErrInvalidInputFormat", "Input data format is invalid", 400},
    {"ErrInvalidPathRule", "File path rule in policy is invalid", 500},
    {"ErrInvalidPolicyFormat", "The policy encoded format is invalid.", 500},
    {"ErrInvalidRoleType", "Role type is invalid", 400},
    {"ErrDuplicateRole", "The role name already exists", 500},
    {"ErrInvalidRuleOperation", "Requested policy rule is invalid", 500},
    {"ErrInvalidRuleType", "Rule type provided in policy is invalid", 500},
    {"ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid", 500},
    {"ErrInvalidScheduleFrequency", "Cloud tier scheduled frequency is invalid", 500},
    {"ErrInvalidUser", "Invalid user", 403},
    {"ErrProxyUserNotConfigured", "Proxy user is not configured.", 500},
    {"ErrMarshallingFailed", "An error occured while marshalling the data", 400},
    {"ErrNoRunningJobs", "Unable to find the running jobs for a tier", 500},
    {"ErrNoSuchEntry", "The specified name or id does not exist", 500},
    {"ErrPolicyInUse", "Unable to delete the policy because the policy is already in use", 500},
    {"ErrReadingAgentPort", "An error occured while reading the agent port from the ZooKeeper",
     500},
    {"ErrReadingLogLevel", "An error occured while reading the log level from the ZooKeeper", 500},
    {"ErrReadingRestResponse", "An error occured while reading the rest response", 500},
    {"ErrReadingServiceResponse", "An error occured while reading the response from the service",
     500},
    {"ErrTokenExpired", "Token is invalid or expired", 500},
    {"ErrUnableToCreateNewRequest", "Unable to create a new http request", 500},
    {"ErrUndefined", "An unknown error occurred", 500},
    {"ErrUnknown", "An unknown error occurred", 500},
    {"ErrUnknownAgent", "Agent is not registered to QEL", 500},
    {"ErrUnknownClAccount", "Cloud account information is not available to QEL", 500},
    {"ErrUnknownClTier", "Cloud tier information is not available to QEL", 500},
    {"ErrUnknownCollection", "Requested collection not found", 500},
    {"ErrUnknownPolicy", "Policy information is not available to QEL", 500},
    {"ErrUnknownRunInfo", "Unable to obtain the run history information", 500},
    {"ErrUnknownVolume", "Volume not found", 500},
    {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data", 400},
    {"ErrUnsupportedAgentCapability", "Failed", 500},
    {"ErrUplAgentFailedToGetHostName", "Unable to obtain the PYX server name", 500},
    {"ErrUplAgentIncorrectJobData",
     "Unable to find the volume mount path because of incorrect data", 500},
    {"ErrUplAgentIncorrectPolicyData",
     "Unable to unmarshal the policy data because of incorrect data", 500},
    {"ErrUplAgentJsonMarshalError", "Unable to marshal the output json data", 500},
    {"ErrUplAgentPoolNameFindFailed", "Unable to locate a primary volume pool", 500},
    {"ErrUplAgentPrimaryVolNotSpecified", "Specify the primary volume name", 500},
    {"ErrUplAgentSecNameAndSuffixNotSpecified",
     "Specify either a secondary volume name or suffix for the tier creation", 500},
    {"ErrUplAgentSendToCIFSFailed", "Unable to send tier creation information to CIFS", 500},
    {"ErrUplAgentServerNotSpecified", "Specify the server name", 500},
    {"ErrUplAgentTierDeletionFailed", "Unable to delete the tier", 500},
    {"ErrUplAgentTierDoesNotExist", "Unable to locate the tier", 500},
    {"ErrUplAgentVolumeInTRV", "Volume is already part of a TRV configuration", 500},
    {"ErrUplAgentVolumeCreateFailed", "Unable to create a secondary volume during tier creation",
     500},
    {"ErrVolumeModificationNotAllowed", "Unable to modify the volume for the existing tier", 500},
    {"ErrVolumeNameTooBig", "The volume name is too long", 500},
    {"ErrWritingAgentPort", "An error occured while writing the agent port to ZooKeeper", 500},
    {"ErrWritingLogLevel", "An error occured while writing the log level to the ZooKeeper", 500},
    {"ErrEncryptPolicyNotFound", "Unable to enable encryption, Encryption Policy is not configured",
     500},
    {"ErrTelAgentIncorrectJobData",
     "Unable to find the OptIn information because of incorrect data", 500},
    {"ErrContactingTelemetryAgent", "An error occured while contacting the telemetry agent", 500},
    {"ErrOpeningTelConf", "Unable to Open telemetry.json", 500},
    {"ErrTelConfigWriteFailed",
     "An error occured while writing the configuration into telemetry.json", 500},
    {"ErrTelAgentGuidNotFound", "Error occured while reading or generating telemetry agent guid",
     500},
    {"ErrDashAgentScriptNotFound", "Dashboard script not found", 500},
    {"ErrDashAgentFailedToFetchHealth", "Error while fetching service health", 500},
};

TEST(ErrorCodeTest, WholeTable) {
  // Together with the loop this makes the comparison work in both directions. An entry missing
  // from the code table fails its row, because the lookup then returns the fallback message, which
  // no row expects; an extra entry in the code table makes the sizes differ.
  EXPECT_EQ(CodeMessages().size(), std::size(kTable));
  for (const auto& c : kTable) {
    // Adds the code to any failure message inside the loop, which otherwise would not tell which
    // row failed.
    SCOPED_TRACE(c.code);
    // Built from the row's text and not from the named constant, so the lookups are shown to
    // depend on the text alone.
    ErrorCodeT code(c.code);
    EXPECT_EQ(CodeMessage(code), c.message);
    EXPECT_EQ(code.GetHTTPError(), c.status);
    EXPECT_EQ(code.String(), c.code);
    RestErrorT rest;
    // The reply's message comes from the code table; the raiser's "m" must not turn up in it.
    New(code, "m")->PopulateRestError(rest);
    EXPECT_EQ(rest.Message, c.message);
  }
}

TEST(ErrorCodeTest, CodesOutsideTheTable) {
  // The first three rows have a listed status but no table message, which shows that the two
  // lookups are separate. The next three are named codes in neither list. The others differ from a
  // known code only by case or a trailing space, or are empty: "ErrInputError " gives 500, where
  // "ErrInputError" gives 400, so nothing is trimmed or folded.
  const CodeCase cases[] = {
      {"ErrTokenInvalidOrExpired", kUnknownCodeMessage, 401},
      {"ErrS3ConnectionFailed", kUnknownCodeMessage, 429},
      {"ErrObjectCorrupted", kUnknownCodeMessage, 503},
      {"ErrCreateFailed", kUnknownCodeMessage, 500},
      {"ErrInitFailed", kUnknownCodeMessage, 500},
      {"ErrContactingPolicyFailed", kUnknownCodeMessage, 500},
      {"errinputerror", kUnknownCodeMessage, 500},
      {"ERRACCESSDENIED", kUnknownCodeMessage, 500},
      {"ErrInputError ", kUnknownCodeMessage, 500},
      {"ErrTokenInvalidOrExpired ", kUnknownCodeMessage, 500},
      {"", kUnknownCodeMessage, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CodeMessage(ErrorCodeT(c.code)), c.message);
    EXPECT_EQ(ErrorCodeT(c.code).GetHTTPError(), c.status);
  }
}

// Checks the two texts made from the same parts. The detail is the error text without the leading
// "code: ", since the reply record carries the code in a field of its own.
TEST(ErrorTest, TextFormsAndDetail) {
  struct Case {
    platform::Err err;
    std::string text;
    std::string detail;
  };
  // Built directly because New accepts at most one cause. The causes "a" and "b" come out as "ab",
  // with no separator between them.
  auto two = std::make_shared<ErrorT>(
      ErrConfigReadFailed, "read",
      std::vector<platform::Err>{platform::NewError("a"), platform::NewError("b")});
  // The second row has a cause with empty text, which must read the same as no cause. In the last
  // row the cause is itself a coded error, so its full text, code included, is embedded: "outer, "
  // is followed by "ErrInputError: inner, c". Only the outermost code is left out of the detail.
  const std::vector<Case> cases = {
      {New(ErrConfigReadFailed, "no file"), "ErrConfigReadFailed: no file", "no file"},
      {New(ErrConfigReadFailed, "no file", platform::NewError("")), "ErrConfigReadFailed: no file",
       "no file"},
      {New(ErrInputError, "bad", platform::NewError("open x: no such file or directory")),
       "ErrInputError: bad, open x: no such file or directory",
       "bad, open x: no such file or directory"},
      {two, "ErrConfigReadFailed: read, ab", "read, ab"},
      {New(ErrInternalError, "outer", New(ErrInputError, "inner", platform::NewError("c"))),
       "ErrInternalError: outer, ErrInputError: inner, c", "outer, ErrInputError: inner, c"},
  };
  for (const auto& c : cases) {
    const Error* e = AsError(c.err);
    // Fatal on purpose, since the pointer is dereferenced right below.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), c.text);
    EXPECT_EQ(e->String(), c.text);
    // The generic text function has to agree with the error's own Error(), as callers holding only
    // a platform::Err go through it.
    EXPECT_EQ(platform::ErrorText(c.err), c.text);
    // Starts with filled fields, so that a Code or Detail left alone or appended to, instead of
    // overwritten, would show.
    RestErrorT rest{"x", "y", "z"};
    e->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, e->Code().String());
    EXPECT_EQ(rest.Detail, c.detail);
  }
}

TEST(ErrorTest, AppendMessage) {
  // Has a cause as well as a message, so the test can see that wrapping puts text before the
  // message and leaves the cause at the end.
  const auto base = New(ErrConfigWriteFailed, "base", platform::NewError("cause"));
  const auto once = base->AppendMessage("step %d of %s", 2, "zk");
  // Called on the result of the first wrap, through the interface type that AppendMessage returns,
  // so context can be added repeatedly. The newest text goes to the front: "outer <-> step 2 of zk
  // <-> base".
  const auto twice = once->AppendMessage("outer");
  // Checked after both wraps: the original must be untouched, because wrapping builds a new error
  // and others may still share the old one.
  EXPECT_EQ(base->Error(), "ErrConfigWriteFailed: base, cause");
  // Message() leaves out both the code and the cause; the next check sees them through Error().
  EXPECT_EQ(once->Message(), "step 2 of zk <-> base");
  EXPECT_EQ(twice->Error(), "ErrConfigWriteFailed: outer <-> step 2 of zk <-> base, cause");
  // The code survives any number of wraps, so the status and the user message of the reply stay
  // those of the first failure.
  EXPECT_EQ(twice->Code(), ErrorCodeT(ErrConfigWriteFailed));
  RestErrorT rest;
  twice->PopulateRestError(rest);
  // The added context reaches the client in the detail, with the cause appended once and not once
  // per wrap.
  EXPECT_EQ(rest.Detail, "outer <-> step 2 of zk <-> base, cause");
  // No arguments: the format is still processed, never trusted as plain text.
  EXPECT_EQ(base->AppendMessage("100%")->Message(), "100%!(NOVERB) <-> base");
}

TEST(ErrorTest, AppendMsgInError) {
  const platform::Err coded = New(ErrAccessDenied, "denied");
  // The error is passed as a platform::Err, the base type, so the coded error has to be recognised
  // at run time.
  const auto on_coded = AppendMsgInError(coded, "user %s", "bob");
  EXPECT_EQ(on_coded->Error(), "ErrAccessDenied: user bob <-> denied");

  // A plain error and no error at all must give the same result. The text "plain" appears nowhere
  // in it: the old error is dropped and not kept as a cause.
  for (const platform::Err& other : {platform::NewError("plain"), platform::Err{}}) {
    const auto e = AppendMsgInError(other, "renew %v", 5);
    EXPECT_EQ(e->Error(), "ErrUndefined: renew 5");
    RestErrorT rest;
    e->PopulateRestError(rest);
    // This is the table message of ErrUndefined, not the fallback for unlisted codes; the two
    // wordings differ.
    EXPECT_EQ(rest.Message, "An unknown error occurred");
    EXPECT_EQ(rest.Detail, "renew 5");
    // ErrUndefined has no listed status, so the default applies.
    EXPECT_EQ(e->Code().GetHTTPError(), 500);
  }
}

// A minimal peer-service error, needed because that interface is abstract. It derives from the
// common error base but not from CodedError, so it also serves as an error of the wrong kind for
// AsError.
class Relayed final : public PeerServiceError {
 public:
  std::string Error() const override { return "relayed"; }
  int GetHTTPError() const override { return 502; }
  // Differs from the Error() text, so the test can tell which of the two methods answered.
  std::string PeerError() const override { return "peer says no"; }
};

TEST(ErrorTest, KindsAreTellable) {
  // Both errors are held through the common base pointer, so only their run-time type tells them
  // apart.
  const platform::Err peer = std::make_shared<Relayed>();
  const platform::Err coded = New(ErrInternalError, "x");
  EXPECT_EQ(AsError(platform::NewError("p")), nullptr);
  // No error is a valid argument and gives nullptr, so callers need not check first.
  EXPECT_EQ(AsError(nullptr), nullptr);
  // The two kinds exclude each other: a peer error is not a coded one, and the next line checks
  // the reverse.
  EXPECT_EQ(AsError(peer), nullptr);
  EXPECT_EQ(AsPeerServiceError(coded), nullptr);
  ASSERT_NE(AsPeerServiceError(peer), nullptr);
  EXPECT_EQ(AsPeerServiceError(peer)->PeerError(), "peer says no");
  // The formatter accepts an error pointer directly, both as platform::Err and as the more
  // specific type New returns, and "%v" and "%s" both print the Error() text.
  EXPECT_EQ(platform::Sprintf("%v|%s", coded, New(ErrInputError, "y")),
            "ErrInternalError: x|ErrInputError: y");
}

// Fixes the JSON form of the reply record: lower-case keys in the order code, message, detail.
TEST(ErrorTest, RestRecordJson) {
  RestErrorT rest;
  New(ErrInvalidInput, "<bad>")->PopulateRestError(rest);
  EXPECT_EQ(
      platform::JsonEncode(rest),
      R"({"code":"ErrInvalidInput","message":"Input data is invalid","detail":"\u003cbad\u003e"})");
}

}  // namespace
}  // namespace vxterr
