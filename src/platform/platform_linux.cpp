// Linux stand-ins for the desktop calls: zenity for alerts, xdg-open for addresses and an XDG
// autostart entry for the login item.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/fd.h"
#include "core/log.h"
#include "core/process.h"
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
  return (std::filesystem::path(dir) / "autostart" / "belvane.desktop").lexically_normal().string();
}

// "<op> <path>: <system text>", the system text starting in lower case like the store's errors.
Error fileError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(op + " " + path + ": " + text);
}

}  // namespace

std::optional<std::string> startedPath() {
  auto fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return std::nullopt;
  return std::string(fn);
}

std::string userConfigDir() {
  // Relative values are invalid by the XDG rules and are ignored.
  std::string xdg = envText("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = envText("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

void alert(const std::string& title, const std::string& message) {
  std::string zenity = lookPath("zenity");
  if (zenity.empty()) {
    logf("%s: %s", title, message);
    return;
  }
  Invocation inv;
  inv.argv = {zenity, "--info", "--no-markup", "--title", title, "--text", message};
  inv.stdoutMode = StdoutMode::Null;
  inv.stderrMode = StderrMode::Null;
  auto proc = Process::start(Scope::background(), std::move(inv));
  if (proc) (*proc)->wait();
}

void openURL(const std::string& url) {
  std::string opener = lookPath("xdg-open");
  if (opener.empty()) return;
  (void)startDetached({opener, url});
}

Result<void> loginItemSet(bool on) {
  std::string path = autostartPath();
  if (path.empty())
    return Error("the user's configuration directory is unknown ($HOME is not set)");
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("remove", path, errno);
    return {};
  }
  std::string entry = autostartEntry(exePath());
  if (entry.empty()) return Error("the program's own path cannot be written in an autostart entry");

  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fileError("open", path, errno);
  std::size_t done = 0;
  while (done < entry.size()) {
    ssize_t n = ::write(fd.get(), entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return fileError("close", path, errno);
  return {};
}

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
