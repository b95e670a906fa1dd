#pragma once

#include "web/http.h"

namespace hitloom::web {

// The headers every answer of the site carries, so that a browser never runs or frames the
// site's pages beyond what they are: no type sniffing, no referrer sent to other sites, and a
// content security policy that runs the site's own script files only (no inline script or
// style, no plugins) and lets no page frame the site.
const HeaderList& SecurityHeaders();

}  // namespace hitloom::web
