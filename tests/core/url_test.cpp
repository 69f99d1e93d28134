#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace belvane {
namespace {

struct UrlCase {
  std::string in;
  std::string scheme, host, path, rawQuery, fragment, opaque, hostname, port;
};

TEST(ParseUrl, Parts) {
  const UrlCase cases[] = {
      {"https://quoril.example", "https", "quoril.example", "", "", "", "", "quoril.example", ""},
      {"http://127.0.0.1:4457/?msg=Saved.", "http", "127.0.0.1:4457", "/", "msg=Saved.", "", "",
       "127.0.0.1", "4457"},
      {"HTTP://Example.COM:8080/a%20b/c+d?x=1&y=%zz#frag%20x", "HTTP", "Example.COM:8080",
       "/a b/c+d", "x=1&y=%zz", "frag x", "", "Example.COM", "8080"},
      {"http://[::1]:80/p?q#f", "http", "[::1]:80", "/p", "q", "f", "", "::1", "80"},
      {"http://[fe80::1%25en0]:8080/", "http", "[fe80::1%en0]:8080", "/", "", "", "", "fe80::1%en0",
       "8080"},
      {"http://user:p%40ss@h.example/x", "http", "h.example", "/x", "", "", "", "h.example", ""},
      {"/relative/path?x=1", "", "", "/relative/path", "x=1", "", "", "", ""},
      {"../up", "", "", "../up", "", "", "", "", ""},
      {"//other.example/p", "", "other.example", "/p", "", "", "", "other.example", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "someone@example.com", "", ""},
      {"localhost:8080", "localhost", "", "", "", "", "8080", "", ""},
      {"http://h:/", "http", "h:", "/", "", "", "", "h", ""},
      {"http://h.example?", "http", "h.example", "", "", "", "", "h.example", ""},
      {"http://caf%C3%A9.example/", "http", "caf\u00e9.example", "/", "", "", "",
       "caf\u00e9.example", ""},
      {"ftp://a:1:2/", "ftp", "a:1:2", "/", "", "", "", "a:1", "2"},
      {"*", "", "", "*", "", "", "", "", ""},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(r->fragment, c.fragment) << c.in;
    EXPECT_EQ(r->opaque, c.opaque) << c.in;
    EXPECT_EQ(r->hostname(), c.hostname) << c.in;
    EXPECT_EQ(r->port(), c.port) << c.in;
  }
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://a:1:2/", R"(parse "http://a:1:2/": invalid port ":1:2" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"http://%41", R"(parse "http://%41": invalid URL escape "%41")"},
      {"a\x7f"
       "b",
       R"(parse "a\x7fb": net/url: invalid control character in URL)"},
      {"http://h/p\n", R"(parse "http://h/p\n": net/url: invalid control character in URL)"},
      // A bad fragment names the whole text, anything else the text before "#".
      {"http://h/p#%zz", R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
      {"http://h/%zz#f", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://u p@h", R"(parse "http://u p@h": net/url: invalid userinfo)"},
      {"http://u:%zz@h/", R"(parse "http://u:%zz@h/": invalid URL escape "%zz")"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)"},
      {"http://x[::1]/", R"(parse "http://x[::1]/": invalid IP-literal)"},
      {"http://[zz]/",
       R"(parse "http://[zz]/": invalid host: ParseAddr("zz"): unable to parse IP)"},
      {"http://[fe80::1%25%2f]/", R"(parse "http://[fe80::1%25%2f]/": invalid URL escape "%2f")"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto r = parseUrl(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(QueryEscape, EscapesAllButUnreservedAndSpaceAsPlus) {
  EXPECT_EQ(queryEscape("This computer is no longer the church's comms bridge."),
            "This+computer+is+no+longer+the+church%27s+comms+bridge.");
  EXPECT_EQ(queryEscape(std::string("a b&c/d~\u00e9*-_.!'()+=?#%\x00", 24)),
            "a+b%26c%2Fd~%C3%A9%2A-_.%21%27%28%29%2B%3D%3F%23%25%00");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(QueryUnescape, ReversesEscapingAndRejectsBadEscapes) {
  EXPECT_EQ(queryUnescape("a+b%2Bc%e9").value(), "a b+c\xe9");
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(queryUnescape(queryEscape(all)).value(), all);

  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"a+b%2B%zz", R"(invalid URL escape "%zz")"},
      {"a%", R"(invalid URL escape "%")"},
      {"a%4", R"(invalid URL escape "%4")"},
  };
  for (const auto& c : cases) {
    auto r = queryUnescape(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseForm, DecodesPairsInOrderAndSkipsBadOnes) {
  auto r = parseForm("a=1&b&c=%zz&d=x;y&a=2&&=e&f=+%20&g=%41%2b&h==x&code=AB+12&a=3");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const FormValues want = {
      {"", {"e"}},   {"a", {"1", "2", "3"}}, {"b", {""}},   {"code", {"AB 12"}},
      {"f", {"  "}}, {"g", {"A+"}},          {"h", {"=x"}},
  };
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(parseForm("").value().empty());
}

TEST(ParseForm, RefusesTooManyPairs) {
  std::string body = "a=1";
  for (int i = 1; i < 10000; ++i) body += "&a=1";
  auto r = parseForm(body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("a").size(), 10000u);
  body += "&a=1";
  r = parseForm(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "number of URL query parameters exceeded limit");
}

}  // namespace
}  // namespace belvane
