#pragma once

#include <webkit2/webkit2.h>

namespace kd {

struct Shell;

// Serves the embedded front end under the app's own scheme, which the page's context treats
// as secure and CORS-enabled. Any other origin, or a path with no asset, is "Not found".
void register_app_scheme(WebKitWebContext* web, Shell& s);

}  // namespace kd
