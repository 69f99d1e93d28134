/*
 * Matches arguments against a list of defined flags and writes the values straight into the
 * callers' variables. Flags must be defined before parse runs, and their targets must outlive it,
 * because only pointers are kept. Values are stored as they are met, so flags ahead of a faulty
 * one keep their new values.
 */
#include "core/flags.h"

#include <algorithm>

#include "core/log.h"

namespace belvane {

namespace {

bool parseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::stringFlag(const std::string& name, std::string* target, const std::string& usage) {
  // Defining a name again replaces the earlier flag, so parse and usage find one entry per name.
  std::erase_if(flags_, [&](const Flag& f) { return f.name == name; });
  // The default is copied as text now because parse overwrites the target, and usage may be asked
  // for afterwards.
  flags_.push_back(Flag{name, usage, *target, target, nullptr});
}

void FlagSet::boolFlag(const std::string& name, bool* target, const std::string& usage) {
  std::erase_if(flags_, [&](const Flag& f) { return f.name == name; });
  flags_.push_back(Flag{name, usage, *target ? "true" : "false", nullptr, target});
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << line << "\n" << usage();
    return Outcome::Error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a plain argument and ends parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(quote(arg) + " is not an option: an option is one or two dashes and a name.");
    }

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "--name=a=b" gives the name "name" and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag =
        std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      // Reached only when the program has not defined a flag of that name itself.
      if (name == "help" || name == "h") {
        err << usage();
        return Outcome::Help;
      }
      return fail("There is no option -" + name + ".");
    }
    if (flag->sw != nullptr) {
      // A switch never takes the next argument: "-v false" turns v on, and parsing then stops at
      // "false".
      if (!hasValue) {
        *flag->sw = true;
      } else if (!parseBool(value, flag->sw)) {
        return fail("The option -" + name + " takes true or false, not " + quote(value) + ".");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("The option -" + name + " needs a value.");
      // The next argument is taken whatever it looks like, so "-name -x" sets the value "-x".
      value = args[++i];
    }
    *flag->text = value;
  }
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage: " + (program_.empty() ? std::string() : program_ + " ") + "[options]\n";
  out += "Options:\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->text != nullptr ? " text\n" : "\n");
    std::string text = "      ";
    for (char c : f->usage) text += c == '\n' ? std::string("\n      ") : std::string(1, c);
    out += text + "\n";
    if (f->sw != nullptr && f->defaultText == "true") out += "      default: on\n";
    if (f->text != nullptr && !f->defaultText.empty()) {
      // Shown as it is unless blanks at its ends or unprintable bytes would hide what it holds.
      const std::string& d = f->defaultText;
      // front and back need a non-empty string, which the condition above ensures.
      const bool plain = quote(d) == "\"" + d + "\"" && d.front() != ' ' && d.back() != ' ';
      out += "      default: " + (plain ? d : quote(d)) + "\n";
    }
  }
  return out;
}

}  // namespace belvane
