#pragma once

#include <webkit2/webkit2.h>

namespace kd {

struct Shell;

// Serves the embedded front end under the app's own scheme, which the page's context treats
// as secure and CORS-enabled. Any other origin, or a path with no asset, is "Not found".
void register_app_scheme(WebKitWebContext* web, Shell& s);

// Lets the program's read-only pages (its code and embedded files) leave memory; they come back
// from its file when used. Called once the page has what it needs from them.
void release_program_pages();

}  // namespace kd
