// Finding a program on the search path: the one rule for every caller (tools, alerts, openers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/process.h"
#include "core/sys.h"

namespace belvane {

namespace {

// Not a directory, and the current user may run it.
bool mayExecute(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string lookPathIn(const std::string& name, const char* searchPath) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return mayExecute(name) ? name : "";
  if (searchPath == nullptr) return "";
  std::string_view rest(searchPath);
  if (rest.empty()) return "";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const std::filesystem::path dir =
        entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry);
    const std::string candidate = cleanFilePath(dir / name);
    if (mayExecute(candidate)) {
      // Never a program from wherever the current directory happens to be.
      if (candidate.empty() || candidate[0] != '/') return "";
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string lookPath(const std::string& name) { return lookPathIn(name, std::getenv("PATH")); }

}  // namespace belvane
