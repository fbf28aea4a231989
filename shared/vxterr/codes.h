/*
 * Defines the error code as a thin wrapper around its text and declares the named codes as shared
 * constants. A raiser hands one of them to an error, which later uses the text as a key twice:
 * into the message table for the user's wording and into a separate status list for the HTTP
 * status. The two lookups are independent, so a code can have a message and no listed status, or a
 * status and no message. Both have a fallback, so a code unknown to either still yields an answer.
 */
#pragma once

// The error codes by name, so callers write vxterr::New(vxterr::ErrInputError, ...) and a
// misspelt name fails to compile instead of becoming a code outside the table.

#include <string>
#include <string_view>
#include <utility>

namespace vxterr {

// An error code such as "ErrConfigReadFailed", compared as a whole, case-sensitive text. The
// named codes below are the ones the system raises; a code text from elsewhere (one read back
// from a stored error document, a test's own) is made into a code only explicitly.
class ErrorCodeT {
 public:
  // A default-made code has empty text. It is still usable: it gets the fallback message and
  // status 500.
  ErrorCodeT() = default;
  explicit ErrorCodeT(std::string code) : code_(std::move(code)) {}
  // Copies the characters, so the viewed buffer need not outlive the code.
  explicit ErrorCodeT(std::string_view code) : code_(code) {}
  // Needed for literals: with only the two overloads above, a const char* would convert equally
  // well to std::string and std::string_view, and the call would be ambiguous. The pointer must
  // not be null, since the string is built from it up to the terminating zero.
  explicit ErrorCodeT(const char* code) : code_(code) {}

  // The HTTP status of the code: one of the fourteen listed codes gives 400/401/403/429/503,
  // every other code 500.
  int GetHTTPError() const;
  // The code text unchanged.
  std::string String() const { return code_; }
  // Returns a reference into this object, so it is good only while the code lives. On a code
  // returned by value, as CodedError::Code() does, keep the copy from String() instead.
  const std::string& text() const { return code_; }

  // Compares the text alone, so a code built from "ErrInputError" equals the named constant, while
  // "errinputerror" or a trailing space makes a different code.
  friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;

 private:
  std::string code_;
};

// Being inline, each constant is one object for the whole program, however many sources include
// this header. A new code takes more than a line here: without an entry in the message table it
// reads as an unknown internal error, and without one in the list inside GetHTTPError it answers
// 500. The table test must gain a row too, because it compares the table's size with its own. This
// code is one of the two that give 401.
inline const ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline const ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline const ErrorCodeT ErrAddingChunkFailed{"ErrAddingChunkFailed"};
inline const ErrorCodeT ErrAgentFailedRequest{"ErrAgentFailedRequest"};
inline const ErrorCodeT ErrAgentModificationNotAllowed{"ErrAgentModificationNotAllowed"};
inline const ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline const ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline const ErrorCodeT ErrClAccountInUse{"ErrClAccountInUse"};
inline const ErrorCodeT ErrClTierInUse{"ErrClTierInUse"};
inline const ErrorCodeT ErrCollectionCreationFailed{"ErrCollectionCreationFailed"};
inline const ErrorCodeT ErrCollectionTierCreationFailed{"ErrCollectionTierCreationFailed"};
inline const ErrorCodeT ErrCollectionTierInUse{"ErrCollectionTierInUse"};
inline const ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline const ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline const ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline const ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline const ErrorCodeT ErrContactingDashAgentFailed{"ErrContactingDashAgentFailed"};
inline const ErrorCodeT ErrContactingAuthService{"ErrContactingAuthService"};
inline const ErrorCodeT ErrContactingPolicyService{"ErrContactingPolicyService"};
// The spelling is part of the code: the table test looks up exactly this text, so changing the
// name or the string must go together with the message table and that test.
inline const ErrorCodeT ErrConatactingCollectorService{"ErrConatactingCollectorService"};
inline const ErrorCodeT ErrContactingDashboardService{"ErrContactingDashboardService"};
inline const ErrorCodeT ErrConnectingQELService{"ErrConnectingQELService"};
// Answers 429, as do ErrDBUpdateFailed and ErrS3ConnectionFailed. ErrDBCorrupted is not in the
// status list and gives 500.
inline const ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline const ErrorCodeT ErrDBCorrupted{"ErrDBCorrupted"};
inline const ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline const ErrorCodeT ErrUpdatingServiceAccountFile{"ErrUpdatingServiceAccountFile"};
inline const ErrorCodeT ErrDuplicateAgent{"ErrDuplicateAgent"};
inline const ErrorCodeT ErrDuplicateClAccount{"ErrDuplicateClAccount"};
inline const ErrorCodeT ErrDuplicateClTier{"ErrDuplicateClTier"};
inline const ErrorCodeT ErrDuplicateCollection{"ErrDuplicateCollection"};
inline const ErrorCodeT ErrDuplicatePolicy{"ErrDuplicatePolicy"};
inline const ErrorCodeT ErrOSAccessFailed{"ErrOSAccessFailed"};
inline const ErrorCodeT ErrOSInitFailed{"ErrOSInitFailed"};
inline const ErrorCodeT ErrOSPerformQueryFailed{"ErrOSPerformQueryFailed"};
inline const ErrorCodeT ErrOSUpdateFailed{"ErrOSUpdateFailed"};
inline const ErrorCodeT ErrIncorrectClAccount{"ErrIncorrectClAccount"};
inline const ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
// One of six codes that answer 400. The others are ErrInvalidInput, ErrInvalidInputFormat,
// ErrInvalidRoleType, ErrMarshallingFailed and ErrUnmarshallingFailed; the remaining
// "ErrInvalid..." codes do not follow from the name and have to be looked up.
inline const ErrorCodeT ErrInputError{"ErrInputError"};
inline const ErrorCodeT ErrInternalError{"ErrInternalError"};
inline const ErrorCodeT ErrInvalidAgeRule{"ErrInvalidAgeRule"};
inline const ErrorCodeT ErrInvalidBucketName{"ErrInvalidBucketName"};
inline const ErrorCodeT ErrCloudServerNotReachable{"ErrCloudServerNotReachable"};
// Not in the status list, so bad credentials answer 500 and not 401; the same holds for
// ErrReloginRequired.
inline const ErrorCodeT ErrInvalidCred{"ErrInvalidCred"};
inline const ErrorCodeT ErrReloginRequired{"ErrReloginRequired"};
// Answers 403, as ErrInvalidUser does, whereas ErrInvalidGroup falls through to 500.
inline const ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline const ErrorCodeT ErrInvalidFileNameRule{"ErrInvalidFileNameRule"};
inline const ErrorCodeT ErrInvalidFileSizeRule{"ErrInvalidFileSizeRule"};
inline const ErrorCodeT ErrInvalidGroup{"ErrInvalidGroup"};
inline const ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline const ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline const ErrorCodeT ErrInvalidPathRule{"ErrInvalidPathRule"};
inline const ErrorCodeT ErrInvalidPolicyFormat{"ErrInvalidPolicyFormat"};
inline const ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline const ErrorCodeT ErrDuplicateRole{"ErrDuplicateRole"};
inline const ErrorCodeT ErrInvalidRuleOperation{"ErrInvalidRuleOperation"};
inline const ErrorCodeT ErrInvalidRuleType{"ErrInvalidRuleType"};
inline const ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline const ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline const ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline const ErrorCodeT ErrProxyUserNotConfigured{"ErrProxyUserNotConfigured"};
inline const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline const ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline const ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline const ErrorCodeT ErrPolicyInUse{"ErrPolicyInUse"};
inline const ErrorCodeT ErrReadingAgentPort{"ErrReadingAgentPort"};
inline const ErrorCodeT ErrReadingLogLevel{"ErrReadingLogLevel"};
inline const ErrorCodeT ErrReadingRestResponse{"ErrReadingRestResponse"};
inline const ErrorCodeT ErrReadingServiceResponse{"ErrReadingServiceResponse"};
// Distinct from ErrTokenInvalidOrExpired below: this one has a user message but no listed status,
// so it gives 500, while the other gives 401 and only the fallback message.
inline const ErrorCodeT ErrTokenExpired{"ErrTokenExpired"};
inline const ErrorCodeT ErrUnableToCreateNewRequest{"ErrUnableToCreateNewRequest"};
// The code given to an error that had none: AppendMsgInErrorArgs uses it when it is handed a plain
// error or no error. Its user message is the same as that of ErrUnknown, so only the code text
// tells the two apart.
inline const ErrorCodeT ErrUndefined{"ErrUndefined"};
inline const ErrorCodeT ErrUnknown{"ErrUnknown"};
inline const ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline const ErrorCodeT ErrUnknownClAccount{"ErrUnknownClAccount"};
inline const ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline const ErrorCodeT ErrUnknownCollection{"ErrUnknownCollection"};
inline const ErrorCodeT ErrUnknownPolicy{"ErrUnknownPolicy"};
inline const ErrorCodeT ErrUnknownRunInfo{"ErrUnknownRunInfo"};
inline const ErrorCodeT ErrUnknownVolume{"ErrUnknownVolume"};
inline const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline const ErrorCodeT ErrUnsupportedAgentCapability{"ErrUnsupportedAgentCapability"};
inline const ErrorCodeT ErrUplAgentFailedToGetHostName{"ErrUplAgentFailedToGetHostName"};
inline const ErrorCodeT ErrUplAgentIncorrectJobData{"ErrUplAgentIncorrectJobData"};
inline const ErrorCodeT ErrUplAgentIncorrectPolicyData{"ErrUplAgentIncorrectPolicyData"};
inline const ErrorCodeT ErrUplAgentJsonMarshalError{"ErrUplAgentJsonMarshalError"};
inline const ErrorCodeT ErrUplAgentPoolNameFindFailed{"ErrUplAgentPoolNameFindFailed"};
inline const ErrorCodeT ErrUplAgentPrimaryVolNotSpecified{"ErrUplAgentPrimaryVolNotSpecified"};
inline const ErrorCodeT ErrUplAgentSecNameAndSuffixNotSpecified{
    "ErrUplAgentSecNameAndSuffixNotSpecified"};
inline const ErrorCodeT ErrUplAgentSendToCIFSFailed{"ErrUplAgentSendToCIFSFailed"};
inline const ErrorCodeT ErrUplAgentServerNotSpecified{"ErrUplAgentServerNotSpecified"};
inline const ErrorCodeT ErrUplAgentTierDeletionFailed{"ErrUplAgentTierDeletionFailed"};
inline const ErrorCodeT ErrUplAgentTierDoesNotExist{"ErrUplAgentTierDoesNotExist"};
inline const ErrorCodeT ErrUplAgentVolumeInTRV{"ErrUplAgentVolumeInTRV"};
inline const ErrorCodeT ErrUplAgentVolumeCreateFailed{"ErrUplAgentVolumeCreateFailed"};
inline const ErrorCodeT ErrVolumeModificationNotAllowed{"ErrVolumeModificationNotAllowed"};
inline const ErrorCodeT ErrVolumeNameTooBig{"ErrVolumeNameTooBig"};
inline const ErrorCodeT ErrWritingAgentPort{"ErrWritingAgentPort"};
inline const ErrorCodeT ErrWritingLogLevel{"ErrWritingLogLevel"};
inline const ErrorCodeT ErrEncryptPolicyNotFound{"ErrEncryptPolicyNotFound"};
inline const ErrorCodeT ErrTelAgentIncorrectJobData{"ErrTelAgentIncorrectJobData"};
inline const ErrorCodeT ErrContactingTelemetryAgent{"ErrContactingTelemetryAgent"};
inline const ErrorCodeT ErrOpeningTelConf{"ErrOpeningTelConf"};
inline const ErrorCodeT ErrTelConfigWriteFailed{"ErrTelConfigWriteFailed"};
inline const ErrorCodeT ErrTelAgentGuidNotFound{"ErrTelAgentGuidNotFound"};
inline const ErrorCodeT ErrDashAgentScriptNotFound{"ErrDashAgentScriptNotFound"};
inline const ErrorCodeT ErrDashAgentFailedToFetchHealth{"ErrDashAgentFailedToFetchHealth"};
// Codes raised or given a status without an entry in the table.
inline const ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
// Has a listed status, 429, but no message entry, so a reply shows the fallback message and the
// raiser's own text appears only in the detail.
inline const ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
// The only code that answers 503.
inline const ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};
// This code and the two after it are in neither list: they give the fallback message and 500.
inline const ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline const ErrorCodeT ErrInitFailed{"ErrInitFailed"};
inline const ErrorCodeT ErrContactingPolicyFailed{"ErrContactingPolicyFailed"};

}  // namespace vxterr
