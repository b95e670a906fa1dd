#pragma once

#include <functional>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace hitloom::web {

// One layer of the request path: answers the request or hands it on.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

}  // namespace hitloom::web
