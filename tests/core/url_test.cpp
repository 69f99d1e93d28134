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
      {"http://:80/", "http", ":80", "/", "", "", "", "", "80"},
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

// How a refused address reads: the address shown, then why.
std::string invalid(const std::string& shown, const std::string& why) {
  return "the address \"" + shown + "\" is not valid: " + why + ".";
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"http://a b", invalid("http://a b", "the server name holds \" \"")},
      {"http://h:x/", invalid("http://h:x/", "\":x\" after the server is not a port number")},
      {"http://a:1:2/", invalid("http://a:1:2/", "\":1:2\" after the server is not a port number")},
      // Whatever the scheme: only web addresses are ever asked for.
      {"ftp://a:1:2/", invalid("ftp://a:1:2/", "\":1:2\" after the server is not a port number")},
      {"http://h:65536/",
       invalid("http://h:65536/", "\":65536\" after the server is not a port number")},
      {"http://:x/", invalid("http://:x/", "\":x\" after the server is not a port number")},
      {"http://a<b/", invalid("http://a<b/", "the server name holds \"<\"")},
      {"http://a%25b/", invalid("http://a%25b/", "\"%25\" is not a valid % escape")},
      {"http://[::1]x/", invalid("http://[::1]x/", "\"x\" after the server is not a port number")},
      {":foo", invalid(":foo", "it starts with \":\" where a scheme such as https belongs")},
      {"http://h/%zz", invalid("http://h/%zz", "\"%zz\" is not a valid % escape")},
      {"http://h/a%2", invalid("http://h/a%2", "\"%2\" is not a valid % escape")},
      {"http://%41", invalid("http://%41", "\"%41\" is not a valid % escape")},
      {"a\x7f"
       "b",
       invalid("a\\x7fb", "it holds a control character")},
      {"http://h/p\n", invalid("http://h/p\\n", "it holds a control character")},
      // A bad fragment names the whole text, anything else the text before "#".
      {"http://h/p#%zz", invalid("http://h/p#%zz", "\"%zz\" is not a valid % escape")},
      {"http://h/%zz#f", invalid("http://h/%zz", "\"%zz\" is not a valid % escape")},
      {"http://u p@h",
       invalid("http://u p@h", "the user name or password holds a character that is not allowed")},
      {"http://u:%zz@h/", invalid("http://u:%zz@h/", "\"%zz\" is not a valid % escape")},
      {"http://[::1", invalid("http://[::1", "the \"[\" before the server is not closed")},
      {"http://[1.2.3.4]/",
       invalid("http://[1.2.3.4]/", "only an IPv6 address may stand in brackets")},
      {"http://x[::1]/", invalid("http://x[::1]/", "only an IPv6 address may stand in brackets")},
      {"http://[zz]/", invalid("http://[zz]/", "only an IPv6 address may stand in brackets")},
      {"http://[fe80::1%25%2f]/",
       invalid("http://[fe80::1%25%2f]/", "\"%2f\" is not a valid % escape")},
      {"cache_object:foo/bar",
       invalid("cache_object:foo/bar", "its first part holds \":\" without being a scheme")},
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
      {"a+b%2B%zz", R"("%zz" is not a valid % escape)"},
      {"a%", R"("%" is not a valid % escape)"},
      {"a%4", R"("%4" is not a valid % escape)"},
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
  EXPECT_EQ(r.error().message(), "the form has more than 10000 fields");
}

}  // namespace
}  // namespace belvane
