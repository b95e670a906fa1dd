#include "web/security_headers.h"

namespace hitloom::web {

const HeaderList& SecurityHeaders() {
  // JSON data blocks (<script type="application/json">) are not run, so the policy allows them.
  static const HeaderList headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
  };
  return headers;
}

}  // namespace hitloom::web
