// Tool location and the program's own path; the same on every system once the started path is
// known.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/process.h"
#include "core/sys.h"
#include "platform/platform.h"
#include "platform/portable.h"

namespace belvane {

namespace {

// The buffer starts as PATH_MAX zero bytes and is cut at the first one after getcwd fills it. No
// value means the directory could not be read or its path is too long.
std::optional<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Captured before main, so a later chdir cannot change what a relative started path means.
[[maybe_unused]] const bool startupDirCaptured = startupDir().has_value();

bool existsNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The first call fixes the answer for the life of the program, a failure included. As a static
// inside the function it is also ready for other files' initialisers, whatever order those run in.
const std::optional<std::string>& startupDir() {
  static const std::optional<std::string> dir = currentDir();
  return dir;
}

// Makes a started path absolute without resolving links: "./app" started in "/srv" gives
// "/srv/app", and "../app" gives "/srv/../app". An empty result means the path is unknown.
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

// Unlike ownPath(), follows symbolic links to the real file, and falls back to the unresolved path
// when that fails.
std::string exePath() {
  std::string own = ownPath();
  if (own.empty()) return "";
  char resolved[PATH_MAX];
  if (::realpath(own.c_str(), resolved) != nullptr) return resolved;
  return own;
}

// Each entry ends in a slash because findToolIn appends the tool's name directly.
const std::vector<std::string>& toolFixedDirs() {
  static const std::vector<std::string> dirs = {"/opt/homebrew/bin/", "/usr/local/bin/"};
  return dirs;
}

// The first hit wins: beside the program, then the search path, then the fixed directories. With
// own "/A/Contents/MacOS/app" and name "ffmpeg", the first two candidates are
// "/A/Contents/MacOS/ffmpeg" and "/A/Contents/Resources/ffmpeg". An empty result means not found.
std::string findToolIn(const std::string& own, const std::string& name, const char* searchPath,
                       const std::vector<std::string>& fixedDirs) {
  if (!own.empty()) {
    // Beside the executable (links not resolved), then an application bundle's Resources.
    std::filesystem::path dir = std::filesystem::path(cleanFilePath(own)).parent_path();
    for (const auto& candidate :
         {cleanFilePath(dir / name), cleanFilePath(dir / ".." / "Resources" / name)}) {
      if (existsNotDir(candidate)) return candidate;
    }
  }
  if (std::string found = lookPathIn(name, searchPath); !found.empty()) return found;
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
