// Routing, the HTTPS redirect and the cross-origin layer, driven with plain request objects.
#include <gtest/gtest.h>

#include "web/cors.h"
#include "web/handler_other.h"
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
  auto record = [&](std::string name) {
    return [&, name](const Request&, const RouteVars& vars, Respond) {
      hit = name;
      got = vars;
    };
  };
  ASSERT_TRUE(router.Get("/{pid:[0-9]+}/{from:[0-9]+}-{to:[0-9]+}/summary/", record("range")));
  ASSERT_TRUE(router.Get("/{pid:[0-9]+}/{interval}/summary/", record("named")));
  ASSERT_TRUE(router.Get("/styles-abc123.css", record("asset")));
  router.PathPrefix("/", record("files"));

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
    hit.clear();
    got.clear();
    EXPECT_TRUE(router.Serve(request(c.method, c.path), [](Response) {}));
    EXPECT_EQ(hit, c.route) << c.method << " " << c.path;
    EXPECT_EQ(got, c.vars) << c.path;
  }
}

TEST(RouterTest, UnmatchedAndMalformedRoutes) {
  Router router;
  EXPECT_FALSE(router.Serve(request("GET", "/"), [](Response) {}));
  EXPECT_FALSE(router.Get("/{pid:[0-9+}/", nullptr));
  EXPECT_FALSE(router.Get("/{pid:([0-9])+}/", nullptr));
  EXPECT_FALSE(router.Get("/{pid/", nullptr));
}

TEST(RedirectTest, PlainHttpGoesToHttpsWithThePathAsSent) {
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
  EXPECT_EQ(HttpsLocation("h\x01st", "/\xc3\xa9 x"), "https://h%01st/%C3%A9%20x");
}

TEST(CrossOriginTest, PreflightsAndOrigins) {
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
  for (const auto& c : cases) {
    Request req = request(c.method, "/", {c.headers.begin(), c.headers.end()});
    auto answered = CrossOriginPreflight(req);
    EXPECT_EQ(!answered, c.status == 0) << c.method;
    Response res = answered ? *answered : Response{};
    if (!answered) AllowOrigin(req, res);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
    }
    EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowOrigin);
  }
  EXPECT_EQ(CanonicalHeaderKey("x-requested-with"), "X-Requested-With");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(StaticFileTest, CleanedPathsStayInsideTheFolder) {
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
  EXPECT_EQ(staticContentType("a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace hitloom::web
