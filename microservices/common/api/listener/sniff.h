#pragma once

#include <string>
#include <string_view>

namespace rest {

// The media type of a body judged from its first 512 bytes, the way web servers do for replies
// that carry no Content-Type: HTML, XML, PDF and common images by their signatures, text
// ("text/plain; charset=utf-8") when no binary bytes occur, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace rest
