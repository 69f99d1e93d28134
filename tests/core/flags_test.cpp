#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace belvane {
namespace {

// The program's own three flags, with the defaults it uses.
struct Parsed {
  std::string data = "/home/u/.config/Quoril Varer";
  std::string listen = "127.0.0.1:4457";
  bool noTray = false;
  FlagSet::Outcome outcome = FlagSet::Outcome::Ok;
  std::string err;
};

FlagSet programFlags(Parsed& p) {
  FlagSet fs("belvane");
  fs.stringFlag("data", &p.data, "where Belvane keeps its settings");
  fs.stringFlag("listen", &p.listen, "the settings page (this computer only)");
  fs.boolFlag("no-tray", &p.noTray, "run without the menu bar / system tray icon (for testing)");
  return fs;
}

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs = programFlags(p);
  std::ostringstream err;
  p.outcome = fs.parse(args, err);
  p.err = err.str();
  return p;
}

const char* const kUsage =
    "Usage of belvane:\n"
    "  -data string\n"
    "    \twhere Belvane keeps its settings (default \"/home/u/.config/Quoril Varer\")\n"
    "  -listen string\n"
    "    \tthe settings page (this computer only) (default \"127.0.0.1:4457\")\n"
    "  -no-tray\n"
    "    \trun without the menu bar / system tray icon (for testing)\n";

TEST(Flags, UsageSummary) {
  Parsed p;
  EXPECT_EQ(programFlags(p).usage(), kUsage);
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string data, listen;
    bool noTray;
  };
  const std::string dd = "/home/u/.config/Quoril Varer";
  const std::string dl = "127.0.0.1:4457";
  const std::vector<Case> cases = {
      {{}, dd, dl, false},
      {{"-data", "/tmp/x"}, "/tmp/x", dl, false},
      {{"-data=/tmp/x"}, "/tmp/x", dl, false},
      {{"--data", "/tmp/x"}, "/tmp/x", dl, false},
      {{"--data=/tmp/x=y"}, "/tmp/x=y", dl, false},
      {{"-data="}, "", dl, false},
      {{"-data", "-listen"}, "-listen", dl, false},  // a text flag takes the next word as is
      {{"-no-tray"}, dd, dl, true},
      {{"--no-tray"}, dd, dl, true},
      {{"-no-tray=true"}, dd, dl, true},
      {{"-no-tray=1"}, dd, dl, true},
      {{"-no-tray=T"}, dd, dl, true},
      {{"-no-tray", "-no-tray=false"}, dd, dl, false},
      {{"-no-tray=F"}, dd, dl, false},
      {{"-no-tray", "false"}, dd, dl, true},  // a switch takes no following word
      {{"-listen", "127.0.0.1:9", "-data", "/d", "-no-tray"}, "/d", "127.0.0.1:9", true},
      {{"-data", "/a", "-data", "/b"}, "/b", dl, false},  // the last one wins
      {{"serve", "-no-tray"}, dd, dl, false},             // stops at the first non-flag
      {{"-", "-no-tray"}, dd, dl, false},                 // a lone dash is not a flag
      {{"-no-tray", "--", "-data", "/x"}, dd, dl, true},  // nothing after "--"
      {{"-data", "/x", "rest", "-bogus"}, "/x", dl, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok) << joined;
    EXPECT_EQ(p.err, "") << joined;
    EXPECT_EQ(p.data, c.data) << joined;
    EXPECT_EQ(p.listen, c.listen) << joined;
    EXPECT_EQ(p.noTray, c.noTray) << joined;
  }
}

TEST(Flags, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-no-tray", "-Data", "/x"}, "flag provided but not defined: -Data"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-no-tray", "-listen"}, "flag needs an argument: -listen"},
      {{"-no-tray=maybe"}, "invalid boolean value \"maybe\" for -no-tray: parse error"},
      {{"-no-tray="}, "invalid boolean value \"\" for -no-tray: parse error"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, line] : cases) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Error) << line;
    EXPECT_EQ(p.err, line + "\n" + kUsage);
  }
}

TEST(Flags, Help) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-no-tray", "-h", "-bogus"}}) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Help) << args[0];
    EXPECT_EQ(p.err, kUsage);
  }
  // A program that defines -h itself gets its flag, not the help.
  bool h = false;
  FlagSet fs("tool");
  fs.boolFlag("h", &h, "be helpful");
  std::ostringstream err;
  EXPECT_EQ(fs.parse({"-h"}, err), FlagSet::Outcome::Ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(err.str(), "");
}

TEST(Flags, UsageDetails) {
  std::string empty;
  std::string odd = "a \"b\"\n";
  std::string named = "x";
  bool on = true;
  bool v = false;
  FlagSet fs("prog");
  fs.stringFlag("zeta", &empty, "no default shown");
  fs.stringFlag("alpha", &odd, "two lines\nof usage");
  fs.stringFlag("path", &named, "read the `file` given");
  fs.boolFlag("on", &on, "defaults to on");
  fs.boolFlag("v", &v, "verbose");
  EXPECT_EQ(fs.usage(),
            "Usage of prog:\n"
            "  -alpha string\n"
            "    \ttwo lines\n"
            "    \tof usage (default \"a \\\"b\\\"\\n\")\n"
            "  -on\n"
            "    \tdefaults to on (default true)\n"
            "  -path file\n"
            "    \tread the file given (default \"x\")\n"
            "  -v\tverbose\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace belvane
