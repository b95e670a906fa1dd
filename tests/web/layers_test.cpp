// Routing, the HTTPS redirect and the cross-origin layer, driven with plain request objects.
#include <gtest/gtest.h>

#include "web/cors.h"
#include "web/handler_other.h"
#include "web/methods.h"
#include "web/redirect.h"
#include "web/router.h"

namespace hitloom::web {
namespace {

Request request(std::string method, std::string target, HeaderList headers = {}) {
  return Request::Make(std::move(method), std::move(target), std::move(headers));
}

TEST(RouterTest, FirstMatchVariablesAndMethods) {
  Router router;
  std::string hit;
  RouteVars got;
  // Makes a handler that notes which route ran and with which variables. The name is captured by
  // value because the parameter is gone once this call returns, long before a request is served;
  // the two results are captured by reference, so they must outlive the serving.
  auto record = [&](std::string name) {
    return [&, name](const Request&, const RouteVars& vars, Respond) {
      hit = name;
      got = vars;
    };
  };
  // The order of registration is part of the test. The address /1/20231001-20231007/summary/ also
  // fits the {interval} pattern of the next route, so "range" wins only by being registered first,
  // and the "/" prefix comes last because it fits every path.
  ASSERT_TRUE(router.Get("/{pid:[0-9]+}/{from:[0-9]+}-{to:[0-9]+}/summary/", record("range")));
  ASSERT_TRUE(router.Get("/{pid:[0-9]+}/{interval}/summary/", record("named")));
  ASSERT_TRUE(router.Get("/styles-abc123.css", record("asset")));
  router.PathPrefix("/", record("files"));

  // A variable without a pattern takes one path segment, so /1/a/b/summary/ falls through to
  // "files", as does a path that lacks the final slash. POST and HEAD also end there: a route
  // added with Get takes neither. The last row shows that the dot in a route is a literal dot and
  // not a wildcard.
  struct Case {
    std::string method, path, route;
    RouteVars vars;
  } cases[] = {
      {"GET",
       "/1/20231001-20231007/summary/",
       "range",
       {{"pid", "1"}, {"from", "20231001"}, {"to", "20231007"}}},
      {"GET", "/1/last-7/summary/", "named", {{"pid", "1"}, {"interval", "last-7"}}},
      {"GET", "/1/2023-x/summary/", "named", {{"pid", "1"}, {"interval", "2023-x"}}},
      {"GET", "/1/last-7/summary", "files", {}},
      {"GET", "/x/last-7/summary/", "files", {}},
      {"GET", "/1/a/b/summary/", "files", {}},
      {"POST", "/1/last-7/summary/", "files", {}},
      {"HEAD", "/1/last-7/summary/", "files", {}},
      {"GET", "/styles-abc123.css", "asset", {}},
      {"GET", "/stylesXabc123.css", "files", {}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or a request that reached no handler would still show the previous
    // route and pass by accident.
    hit.clear();
    got.clear();
    EXPECT_TRUE(router.Serve(request(c.method, c.path), [](Response) {}));
    EXPECT_EQ(hit, c.route) << c.method << " " << c.path;
    EXPECT_EQ(got, c.vars) << c.path;
  }
}

// A router without routes reports false and leaves the request unanswered. The three patterns are
// refused at registration: a character class left open, a capturing group inside a variable's own
// pattern, and a brace left open. No request is served afterwards, so the null handlers are never
// called.
TEST(RouterTest, UnmatchedAndMalformedRoutes) {
  Router router;
  EXPECT_FALSE(router.Serve(request("GET", "/"), [](Response) {}));
  EXPECT_FALSE(router.Get("/{pid:[0-9+}/", nullptr));
  EXPECT_FALSE(router.Get("/{pid:([0-9])+}/", nullptr));
  EXPECT_FALSE(router.Get("/{pid/", nullptr));
}

TEST(RedirectTest, PlainHttpGoesToHttpsWithThePathAsSent) {
  // An empty location means that no redirect is expected. Only the exact lower-case value "http"
  // causes one; "HTTP" and a missing header pass through. A lone "?" with no query after it is
  // dropped from the location.
  struct Case {
    std::string proto, target, location;
  } cases[] = {
      {"http", "/3/last-7/summary/?rc=25", "https://example.com/3/last-7/summary/?rc=25"},
      {"http", "/3/last-7/summary/", "https://example.com/3/last-7/summary/"},
      {"http", "/3/last-7/summary/?", "https://example.com/3/last-7/summary/"},
      // Encoded control characters stay encoded; nothing decoded reaches the header.
      {"http", "/a%0d%0aSet-Cookie:%20x/", "https://example.com/a%0d%0aSet-Cookie:%20x/"},
      {"https", "/", ""},
      {"HTTP", "/", ""},
      {"", "/", ""},
  };
  for (const auto& c : cases) {
    // An empty proto leaves the header out altogether instead of sending it with an empty value.
    auto req = c.proto.empty() ? request("GET", c.target, {{"Host", "example.com"}})
                               : request("GET", c.target,
                                         {{"Host", "example.com"}, {"X-Forwarded-Proto", c.proto}});
    auto res = RedirectToHttps(req);
    if (c.location.empty()) {
      EXPECT_FALSE(res) << c.proto;
    } else {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 301);
      EXPECT_EQ(res->Header("Location"), c.location);
    }
  }
  // Bytes that may not stand in an address are percent-encoded one by one, so the two UTF-8 bytes
  // of é become %C3%A9. In the literal the escape \x01 ends before the "s", which is no hex digit.
  EXPECT_EQ(HttpsLocation("h\x01st", "/\xc3\xa9 x"), "https://h%01st/%C3%A9%20x");
}

// The request must not choose where the redirect leads.
TEST(RedirectTest, TargetsAndHostsThatWouldBendTheLocationAre400) {
  struct Case {
    std::string host, target;
  } cases[] = {
      {"good.example", "@evil.example/"},
      {"good.example", "evil.example/"},
      {"good.example@evil.example", "/"},
      {"good.example/evil", "/"},
      {"", "/"},
      {"good.example:", "/"},
  };
  for (const auto& c : cases) {
    auto res = RedirectToHttps(
        request("GET", c.target, {{"Host", c.host}, {"X-Forwarded-Proto", "http"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.host << " " << c.target;
    EXPECT_EQ(res->Header("Location"), "");
  }
  // The counterpart to the refusals: a bracketed IPv6 host keeps its colons, its port and the
  // query.
  auto ok = RedirectToHttps(
      request("GET", "/a?b", {{"Host", "[::1]:8443"}, {"X-Forwarded-Proto", "http"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Header("Location"), "https://[::1]:8443/a?b");
}

TEST(CrossOriginTest, PreflightsAndOrigins) {
  // The rows follow the possible outcomes of a preflight: 400 when an origin comes without a
  // requested method, 405 for a method not allowed (the comparison is case-sensitive, so "put"
  // fails), 403 for a header not allowed, else 200. In the GET row the header list is split at
  // commas, blanks and empty items are skipped, and accept and origin are accepted without being
  // listed in the answer, which leaves X-Requested-With. PUT is named in the answer, GET is not.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: passed on
    std::string allowHeaders, allowMethods, allowOrigin;
  } cases[] = {
      {"OPTIONS", {}, 200, "", "", ""},
      {"OPTIONS", {{"Origin", "https://a.example"}}, 400, "", "", ""},
      {"OPTIONS", {{"Origin", "o"}, {"Access-Control-Request-Method", "DELETE"}}, 405, "", "", ""},
      {"OPTIONS", {{"Origin", "o"}, {"Access-Control-Request-Method", "put"}}, 405, "", "", ""},
      {"OPTIONS",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type, x-custom"}},
       403,
       "",
       "",
       ""},
      {"OPTIONS",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       200,
       "Content-Type",
       "PUT",
       "*"},
      {"OPTIONS",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", " accept ,, x-requested-with,origin"}},
       200,
       "X-Requested-With",
       "",
       "*"},
      {"GET", {{"Origin", "o"}}, 0, "", "", "*"},
      {"GET", {}, 0, "", "", ""},
  };
  const CorsPolicy any({"*"});
  for (const auto& c : cases) {
    Request req = request(c.method, "/", {c.headers.begin(), c.headers.end()});
    auto answered = CrossOriginPreflight(req, any);
    EXPECT_EQ(!answered, c.status == 0) << c.method;
    // A request that is passed on has no answer yet, so an empty response stands in for the
    // handler's and AllowOrigin adds its header there. The same expectations then serve both
    // paths.
    Response res = answered ? *answered : Response{};
    if (!answered) AllowOrigin(req.Header("Origin"), any, res);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
    }
    EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowOrigin);
  }
  EXPECT_EQ(CanonicalHeaderKey("x-requested-with"), "X-Requested-With");
  // A name with a character not allowed in header names comes back unchanged, not capitalised in
  // part.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

// Which origins get an allow header: none by default, any for "*", else exactly those listed,
// preflights included; a list makes every answer vary by origin.
TEST(CrossOriginTest, OnlyConfiguredOriginsAreAllowed) {
  struct Case {
    std::vector<std::string> policy;
    std::string method, origin;
    std::string allowOrigin, vary;
  } cases[] = {
      {{}, "GET", "https://evil.example", "", ""},
      {{}, "OPTIONS", "https://evil.example", "", ""},
      {{"*"}, "GET", "https://a.example", "*", ""},
      {{"https://a.example", "http://b.example:8080"},
       "GET",
       "https://a.example",
       "https://a.example",
       "Origin"},
      {{"https://a.example"}, "GET", "HTTPS://A.example", "HTTPS://A.example", "Origin"},
      {{"https://a.example"}, "OPTIONS", "https://a.example", "https://a.example", "Origin"},
      {{"https://a.example"}, "GET", "https://a.example.evil", "", "Origin"},
      {{"https://a.example"}, "OPTIONS", "http://a.example", "", "Origin"},
      {{"https://a.example"}, "GET", "", "", "Origin"},
  };
  for (const auto& c : cases) {
    const CorsPolicy policy(c.policy);
    // Sent with GET cases too, which shows that the method OPTIONS, not this header, makes a
    // request a preflight.
    HeaderList headers = {{"Access-Control-Request-Method", "GET"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    Request req = request(c.method, "/", headers);
    auto answered = CrossOriginPreflight(req, policy);
    ASSERT_EQ(answered.has_value(), c.method == "OPTIONS");
    Response res = answered ? *answered : Response{};
    if (!answered) AllowOrigin(req.Header("Origin"), policy, res);
    // A preflight from an origin that is not listed still gets 200; the refusal lies in the
    // missing allow header, which the browser enforces.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowOrigin)
        << c.method << " " << c.origin;
    EXPECT_EQ(res.Header("Vary"), c.vary) << c.method << " " << c.origin;
  }
}

TEST(CrossOriginTest, TheSettingIsAListOfOrigins) {
  // Commas and spaces both separate entries, also mixed and repeated. Ports end at 65535, so 65536
  // is an error, and even a lone trailing slash counts as a path. Empty text is valid and yields
  // no origins.
  struct Case {
    std::string text;
    std::vector<std::string> origins;  // empty with `error`
    bool error;
  } cases[] = {
      {"", {}, false},
      {"*", {"*"}, false},
      {" https://a.example,http://b.example:8080  https://[::1]:1 ",
       {"https://a.example", "http://b.example:8080", "https://[::1]:1"},
       false},
      {"http://a.example:65535", {"http://a.example:65535"}, false},
      {"http://a.example:99999", {}, true},
      {"http://a.example:65536", {}, true},
      {"https://[::1]:70000", {}, true},
      {"https://a.example/", {}, true},
      {"a.example", {}, true},
      {"https://a.example/path", {}, true},
      {"https://user@a.example", {}, true},
      {"null", {}, true},
  };
  for (const auto& c : cases) {
    auto got = ParseCorsOrigins(c.text);
    EXPECT_EQ(!got, c.error) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.origins) << c.text;
    }
  }
  // One bad entry fails the whole list although the first is valid, and the message quotes only
  // the offending entry.
  EXPECT_EQ(ParseCorsOrigins("https://a.example, a.example").error().message(),
            "cors origin \"a.example\" is neither \"*\" nor an origin such as "
            "https://example.com:8443 (scheme, host, optional port, no path)");
}

TEST(MethodTest, UnknownMethods501AndMethodsNotTaken405) {
  // Standard methods that are not served get 405, names outside that set get 501. Method names are
  // case-sensitive, so "get" is unknown.
  struct Case {
    std::string method;
    int status;  // 0: taken
  } cases[] = {{"GET", 0},       {"HEAD", 0},     {"OPTIONS", 0}, {"POST", 405},
               {"PUT", 405},     {"DELETE", 405}, {"PATCH", 405}, {"TRACE", 405},
               {"CONNECT", 405}, {"FOO", 501},    {"get", 501},   {"PROPFIND", 501}};
  for (const auto& c : cases) {
    auto refused = RefuseMethod(request(c.method, "/"));
    EXPECT_EQ(refused ? refused->status : 0, c.status) << c.method;
    // HTTP requires a 405 to list the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(refused->Header("Allow"), "GET, HEAD, OPTIONS");
    }
  }
}

TEST(RequestTest, AbsoluteFormTargetsAndHostValues) {
  struct Case {
    std::string target, authority, originForm;  // authority "-": not absolute form
  } cases[] = {
      {"http://a.example/x/y?q=1", "a.example", "/x/y?q=1"},
      {"HTTPS://a.example:8443", "a.example:8443", "/"},
      {"http://a.example?q", "a.example", "/?q"},
      {"/x/http://y", "-", ""},
      {"ftp://a.example/x", "-", ""},
      {"@evil.example/", "-", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitAbsoluteForm(c.target);
    EXPECT_EQ(got ? got->authority : "-", c.authority) << c.target;
    if (got) {
      EXPECT_EQ(got->target, c.originForm) << c.target;
    }
  }
  for (const char* good :
       {"example.com", "example.com:8080", "127.0.0.1:1", "[::1]", "[::1]:80", "a_b-c.example"})
    EXPECT_TRUE(IsValidHost(good)) << good;
  // The refused values cover a port that is empty, too long or not numeric, a missing name, broken
  // or non-address brackets, percent escapes, and a line break that would otherwise start a new
  // header line.
  for (const char* bad :
       {"", "good.example@evil.example", "a.example:", "a.example:123456", "a b", "a/b", "[::1",
        "[::1]x", "[zz]", ":80", "a.example:8x", "a%2eexample", "a.example\r\nX: y"})
    EXPECT_FALSE(IsValidHost(bad)) << bad;
}

TEST(StaticFileTest, CleanedPathsStayInsideTheFolder) {
  // The result is relative, without a slash at either end. A ".." at the top has nothing left to
  // remove and is dropped: in /a/../../b the first one removes "a", the second does nothing, and
  // "b" remains.
  struct Case {
    const char* path;
    const char* cleaned;
  } cases[] = {
      {"/", ""},           {"/favicon.ico", "favicon.ico"},
      {"//a///b/", "a/b"}, {"/a/./b", "a/b"},
      {"/a/../../b", "b"}, {"/../../etc/passwd", "etc/passwd"},
      {"/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.cleaned) << c.path;
  EXPECT_EQ(staticContentType("main.js"), "text/javascript; charset=utf-8");
  // The dot belongs to the folder name, so the file "c" has no extension and gets the generic
  // type.
  EXPECT_EQ(staticContentType("a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace hitloom::web
