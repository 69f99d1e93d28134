#include <string>

#include "platform/portable.h"

namespace belvane {

namespace {

// The Exec key's quoting: the argument in double quotes with " ` $ \ escaped, "%" doubled (field
// codes), then the backslashes escaped once more as the entry's string values require.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::string autostartEntry(const std::string& exe) {
  if (exe.empty() || exe.find_first_of("\n\r") != std::string::npos) return "";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Belvane\n"
         "Comment=The church comms bridge\n"
         "Exec=" +
         execArgument(exe) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace belvane
