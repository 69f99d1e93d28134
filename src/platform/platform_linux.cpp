// Linux stand-ins for the desktop calls: zenity for alerts, xdg-open for addresses and an XDG
// autostart entry for the login item.
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/sys.h"
#include "platform/platform.h"
#include "platform/portable.h"

namespace belvane {

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string autostartPath() {
  std::string dir = userConfigDir();
  if (dir.empty()) return "";
  return cleanFilePath(std::filesystem::path(dir) / "autostart" / "belvane.desktop");
}

}  // namespace

std::optional<std::string> startedPath() {
  // AT_EXECFN is the path name given to execve; getauxval returns 0 when the entry is absent,
  // which becomes the null pointer tested next.
  auto fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return std::nullopt;
  return std::string(fn);
}

std::string userConfigDir() {
  // Relative values are invalid by the XDG rules and are ignored.
  std::string xdg = envText("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  // With HOME=/home/user the result is /home/user/.config.
  std::string home = envText("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

void alert(const std::string& title, const std::string& message) {
  // Blocks until the dialog is closed. The log is the fallback only when zenity isn't found, and
  // --no-markup keeps "<" and "&" in the text literal.
  if (!runToolAndWait("zenity", {"--info", "--no-markup", "--title", title, "--text", message})) {
    logf("%s: %s", title, message);
  }
}

void openURL(const std::string& url) { (void)startTool("xdg-open", {url}); }

Result<void> loginItemSet(bool on) {
  std::string path = autostartPath();
  if (path.empty())
    return Error("the user's configuration directory is unknown ($HOME is not set)");
  if (!on) {
    // A file that is already gone counts as success, so switching off twice is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
    return {};
  }
  // Built before the disk is touched, so a path that can't be written in an entry leaves no
  // directory behind.
  std::string entry = autostartEntry(exePath());
  if (entry.empty()) return Error("the program's own path cannot be written in an autostart entry");

  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + errnoText(ec.value()));
  return writeFile(path, entry, 0644);
}

// Judges by the presence of a regular file and doesn't read its contents; of the status values
// only 0 and 1 occur here.
int loginItemStatus() {
  std::string path = autostartPath();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return 1;
}

void openLoginItems() {
  logf("login items: this desktop starts the programs listed in %s", autostartPath());
}

}  // namespace belvane
