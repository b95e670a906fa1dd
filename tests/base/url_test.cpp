#include "base/url.h"

#include <gtest/gtest.h>

namespace hitloom {
namespace {

TEST(URL, Parse) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::string_view scheme, host, path, rawQuery;
  };
  const Case cases[] = {
      {"https://www.example.com/a%20b?x=1#frag", true, "https", "www.example.com", "/a b", "x=1"},
      {"HTTP://Host/", true, "http", "Host", "/", ""},  // the scheme is lower-cased, the host not
      {"/bare/path", true, "", "", "/bare/path", ""},
      {"//cdn.example.com/x", true, "", "cdn.example.com", "/x", ""},
      {"///triple", true, "", "", "///triple", ""},
      {"mailto:someone", true, "mailto", "", "", ""},
      {"", true, "", "", "", ""},
      {"*", true, "", "", "*", ""},
      {":nothing", false, "", "", "", ""},
      {"a:b/c", true, "a", "", "", ""},   // a scheme with an opaque rest
      {"1a:b/c", false, "", "", "", ""},  // no scheme, and a colon in the first segment
      {"./1a:b", true, "", "", "./1a:b", ""},
      {"http://x/\x01", false, "", "", "", ""},
      {"http://x/\x7f", false, "", "", "", ""},
      {"http://x/%zz", false, "", "", "", ""},
      {"http://x/%4", false, "", "", "", ""},
      {"http://x/#%zz", false, "", "", "", ""},
      {"http://x/#ok%20", true, "http", "x", "/", ""},

      // The raw query stays as sent: no decoding, "+" kept, bad escapes kept.
      {"/p?a=%zz&b=c+d", true, "", "", "/p", "a=%zz&b=c+d"},
      {"/p?a?b", true, "", "", "/p", "a?b"},
      {"/p?", true, "", "", "/p", ""},
      {"/p#frag?x=1", true, "", "", "/p", ""},
      {"/a%3Fb?c", true, "", "", "/a?b", "c"},

      // Hosts: ports are digits, ASCII may not be escaped, other bytes may.
      {"http://host:8080/p", true, "http", "host:8080", "/p", ""},
      {"http://host:/p", true, "http", "host:", "/p", ""},
      {"http://host:80x/", false, "", "", "", ""},
      {"http://a b/", false, "", "", "", ""},
      {"http://a^b/", false, "", "", "", ""},
      {"http://ex%41mple.com/", false, "", "", "", ""},
      {"http://%C3%A9.example/", true, "http", "\u00e9.example", "/", ""},
      {"http://x%25y/", true, "http", "x%y", "/", ""},
      {"http://a_b.example/", true, "http", "a_b.example", "/", ""},

      // User info is checked and dropped; the last "@" ends it.
      {"http://user:pw@host:8080/p", true, "http", "host:8080", "/p", ""},
      {"http://a@b@c/", true, "http", "c", "/", ""},
      {"http://us er@h/", false, "", "", "", ""},
      {"http://u%zz@h/", false, "", "", "", ""},
      {"http://u%20@h/", true, "http", "h", "/", ""},

      // IPv6 literals keep their brackets; only the text after "]" is a port.
      {"http://[::1]/", true, "http", "[::1]", "/", ""},
      {"http://[fe80::1%25en0]:8080/x", true, "http", "[fe80::1%en0]:8080", "/x", ""},
      {"http://[::1]:/", true, "http", "[::1]:", "/", ""},
      {"http://[::1/", false, "", "", "", ""},
      {"http://[::1]x/", false, "", "", "", ""},
      {"http://[::1]:8x/", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.raw);
    ASSERT_EQ(url.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(url->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(url->Host, c.host) << c.raw;
    EXPECT_EQ(url->Path, c.path) << c.raw;
    EXPECT_EQ(url->RawQuery, c.rawQuery) << c.raw;
  }
}

TEST(URL, ErrorsNameTheReferenceAndTheCause) {
  struct Case {
    std::string_view raw, message;
  };
  const Case cases[] = {
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {":x", "parse \":x\": missing protocol scheme"},
      {"http://h:1x/", "parse \"http://h:1x/\": invalid port \":1x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://u v@h/", "parse \"http://u v@h/\": net/url: invalid userinfo"},
      {"/\x1b[2J", "parse \"/\\x1b[2J\": net/url: invalid control character in URL"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.raw);
    ASSERT_FALSE(url.has_value()) << c.raw;
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(URL, ParseForm) {
  std::string error;
  FormValues values = ParseForm("a=1&b=2+3&c=%41&a=x&&novalue&=empty", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(values["a"], (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(values["b"], (std::vector<std::string>{"2 3"}));
  EXPECT_EQ(values["c"], (std::vector<std::string>{"A"}));
  EXPECT_EQ(values["novalue"], (std::vector<std::string>{""}));
  EXPECT_EQ(values[""], (std::vector<std::string>{"empty"}));
  EXPECT_EQ(values.size(), 5u);

  // Bad pairs are left out, the first problem is reported, and the rest is kept.
  values = ParseForm("x=1;y=2&bad=%zz&ok=%2&fine=yes", &error);
  EXPECT_EQ(error, "invalid semicolon separator in query");
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(values["fine"], (std::vector<std::string>{"yes"}));
  ParseForm("bad=%zz&x=1;2", &error);
  EXPECT_EQ(error, "invalid URL escape \"%zz\"");
}

TEST(URL, FormEscape) {
  EXPECT_EQ(FormEscape("a b&c/~é"), "a+b%26c%2F~%C3%A9");
  EXPECT_EQ(FormEscape("A-z_0.9"), "A-z_0.9");
}

}  // namespace
}  // namespace hitloom
