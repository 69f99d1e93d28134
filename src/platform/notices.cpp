#include <string>

#include "platform/portable.h"

namespace belvane {

namespace {

// One pass: the backslashes added here are not escaped again.
std::string escapeForAppleScript(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string appleScriptAlert(const std::string& title, const std::string& message) {
  return "display alert \"" + escapeForAppleScript(title) + "\" message \"" +
         escapeForAppleScript(message) + "\" as informational";
}

}  // namespace belvane
