// Tool location and the program's own path; the same on every system once the started path is
// known.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/platform.h"
#include "platform/portable.h"

namespace belvane {

namespace {

std::optional<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Captured before main, so a later chdir cannot change what a relative started path means.
[[maybe_unused]] const bool startupDirCaptured = startupDir().has_value();

std::string clean(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool existsNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  return existsNotDir(path) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The search-path step: the first entry holding an executable of that name decides. A relative
// entry ("", ".", "bin") that holds one makes the whole lookup fail rather than run a program
// from wherever the current directory happens to be.
std::string searchPathLookup(const std::string& name, const char* searchPath) {
  if (searchPath == nullptr) return "";
  std::string_view rest(searchPath);
  if (rest.empty()) return "";
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::filesystem::path dir =
        entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry);
    std::string candidate = clean(dir / name);
    if (isExecutableFile(candidate)) {
      if (candidate.empty() || candidate[0] != '/') return "";
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

const std::optional<std::string>& startupDir() {
  static const std::optional<std::string> dir = currentDir();
  return dir;
}

std::string ownPathFrom(const std::optional<std::string>& started,
                        const std::optional<std::string>& startDir) {
  if (!started || started->empty()) return "";
  if ((*started)[0] == '/') return *started;
  if (!startDir) return "";
  std::string rel = *started;
  if (rel.size() > 2 && rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  return *startDir + "/" + rel;
}

std::string ownPath() { return ownPathFrom(startedPath(), startupDir()); }

std::string exePath() {
  std::string own = ownPath();
  if (own.empty()) return "";
  char resolved[PATH_MAX];
  if (::realpath(own.c_str(), resolved) != nullptr) return resolved;
  return own;
}

const std::vector<std::string>& toolFixedDirs() {
  static const std::vector<std::string> dirs = {"/opt/homebrew/bin/", "/usr/local/bin/"};
  return dirs;
}

std::string findToolIn(const std::string& own, const std::string& name, const char* searchPath,
                       const std::vector<std::string>& fixedDirs) {
  if (!own.empty()) {
    // Beside the executable (links not resolved), then an application bundle's Resources.
    std::filesystem::path dir = std::filesystem::path(clean(own)).parent_path();
    for (const auto& candidate : {clean(dir / name), clean(dir / ".." / "Resources" / name)}) {
      if (existsNotDir(candidate)) return candidate;
    }
  }
  if (std::string found = searchPathLookup(name, searchPath); !found.empty()) return found;
  for (const auto& dir : fixedDirs) {
    std::string candidate = dir + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

std::string findTool(const std::string& name) {
  return findToolIn(ownPath(), name, std::getenv("PATH"), toolFixedDirs());
}

}  // namespace belvane
