#pragma once

// Form values of a request, read the way the HTTP platform of the service's peers reads them:
// the fields of a url-encoded body (POST, PUT and PATCH only), then the URL query, then the
// value fields of a multipart body.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace rest {

// Values by name, each name's values in arrival order.
using Values = FormValues;

// Parses a query text: pairs split on "&", "+" as a blank, percent escapes decoded. A pair
// whose name holds ";" or that has a bad escape is left out; the first such fault is returned
// beside the values that did parse.
Values ParseQuery(std::string_view query, platform::Err* err = nullptr);

// A URL or request-target text ("path?query") for log lines: the query arguments whose name the
// form read decodes to "access_token" are left out, the others kept as sent with the separator
// before them; arguments end at "&" and at ";" alike. A "?" that only introduced removed
// arguments goes too. Every log line that shows a request URL uses this, so
// no two places can disagree on what a token argument is.
std::string StripAccessToken(std::string_view url);

// Builds the request's form once (later calls reuse it). A url-encoded body is read up to
// 10 MB, a multipart body with a 32 MB budget; either stays in the request as it came, so that
// the handler reads the same bytes whatever the content type. Faults while building are
// returned and leave whatever parsed.
platform::Err ParseMultipartForm(Request& r);

// The first value of `name` in the request's form, building the form first; "" when none.
std::string FormValue(Request& r, std::string_view name);

// The form as built so far; nullptr when it has not been built.
const Values* ParsedForm(const Request& r);

// How many bytes of the body building the form read (a url-encoded or a multipart body); 0
// when the form has not been built or read no body.
std::size_t FormBodySize(const Request& r);

}  // namespace rest
