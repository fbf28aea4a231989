#pragma once

// The static file server of the web tree. Names are looked up under one directory and can
// never reach outside it: the name is decoded and cleaned as a rooted path, and the file is
// opened beneath the directory so that neither ".." nor a symbolic link leads out. A name
// that does not exist in the tree is answered with the tree's "/index.html". A file that would
// take one of the descriptors that the listener keeps in reserve (descriptors.h), or finds none,
// is answered 503 with "Retry-After: 1" and the connection closes.

#include <string>

#include "microservices/common/api/listener/http.h"

namespace rest {

// Serves the request's path from the directory dir.
Handler FileServer(std::string dir);

}  // namespace rest
