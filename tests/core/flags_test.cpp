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
    "Usage: belvane [options]\n"
    "Options:\n"
    "  -data text\n"
    "      where Belvane keeps its settings\n"
    "      default: /home/u/.config/Quoril Varer\n"
    "  -listen text\n"
    "      the settings page (this computer only)\n"
    "      default: 127.0.0.1:4457\n"
    "  -no-tray\n"
    "      run without the menu bar / system tray icon (for testing)\n";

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
      {{"-x"}, "There is no option -x."},
      {{"--verbose=1"}, "There is no option -verbose."},
      {{"-no-tray", "-Data", "/x"}, "There is no option -Data."},
      {{"-data"}, "The option -data needs a value."},
      {{"-no-tray", "-listen"}, "The option -listen needs a value."},
      {{"-no-tray=maybe"}, "The option -no-tray takes true or false, not \"maybe\"."},
      {{"-no-tray="}, "The option -no-tray takes true or false, not \"\"."},
      {{"---data"}, "\"---data\" is not an option: an option is one or two dashes and a name."},
      {{"-=x"}, "\"-=x\" is not an option: an option is one or two dashes and a name."},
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
  std::string padded = " x";
  std::string named = "x";
  bool on = true;
  bool v = false;
  FlagSet fs("prog");
  fs.stringFlag("zeta", &empty, "no default shown");
  fs.stringFlag("alpha", &odd, "two lines\nof usage");
  fs.stringFlag("pad", &padded, "a blank first");
  fs.stringFlag("path", &named, "read the file given");
  fs.boolFlag("on", &on, "defaults to on");
  fs.boolFlag("v", &v, "verbose");
  EXPECT_EQ(fs.usage(),
            "Usage: prog [options]\n"
            "Options:\n"
            "  -alpha text\n"
            "      two lines\n"
            "      of usage\n"
            "      default: \"a \\\"b\\\"\\n\"\n"
            "  -on\n"
            "      defaults to on\n"
            "      default: on\n"
            "  -pad text\n"
            "      a blank first\n"
            "      default: \" x\"\n"
            "  -path text\n"
            "      read the file given\n"
            "      default: x\n"
            "  -v\n"
            "      verbose\n"
            "  -zeta text\n"
            "      no default shown\n");
}

}  // namespace
}  // namespace belvane
