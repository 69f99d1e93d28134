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
  std::erase_if(flags_, [&](const Flag& f) { return f.name == name; });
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
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag =
        std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      if (name == "help" || name == "h") {
        err << usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->sw != nullptr) {
      if (!hasValue) {
        *flag->sw = true;
      } else if (!parseBool(value, flag->sw)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *flag->text = value;
  }
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    // A `quoted` word in the usage names the value; it is shown without the back quotes.
    std::string text = f->usage;
    std::string valueName = f->sw ? "" : "string";
    if (const auto open = text.find('`'); open != std::string::npos) {
      if (const auto close = text.find('`', open + 1); close != std::string::npos) {
        valueName = text.substr(open + 1, close - open - 1);
        text = text.substr(0, open) + valueName + text.substr(close + 1);
      }
    }
    std::string line = "  -" + f->name;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter switches keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f->sw != nullptr && f->defaultText == "true") line += " (default true)";
    if (f->text != nullptr && !f->defaultText.empty()) {
      line += " (default " + quote(f->defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace belvane
