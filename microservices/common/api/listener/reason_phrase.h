#pragma once

#include <string>

namespace rest {

// The standard reason phrase of an HTTP status code ("" for a code without one).
std::string ReasonPhrase(int code);

}  // namespace rest
