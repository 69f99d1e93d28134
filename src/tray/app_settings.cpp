#include "tray/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/json.h"

namespace belvane {

namespace {

std::string appJsonPath(const std::string& dir) { return dir + "/app.json"; }

// `dir` and its missing parents with 0700; existing directories keep their permissions.
bool makeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(trimmed.substr(0, slash))) return false;
  return ::mkdir(trimmed.c_str(), 0700) == 0 || errno == EEXIST;
}

bool readAll(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

appSettings loadAppSettings(const std::string& dir) {
  appSettings flags;
  std::string text;
  if (!readAll(appJsonPath(dir), text)) return flags;
  auto value = readFirstJson(text);
  if (!value) return flags;
  // A member of the wrong type leaves its flag false; the other is still read.
  (void)readBool(*value, "loginSetUp", flags.LoginSetUp);
  (void)readBool(*value, "welcomed", flags.Welcomed);
  return flags;
}

void saveAppSettings(const std::string& dir, const appSettings& flags) {
  if (!makeDirs(dir)) return;
  Json doc = Json::object();
  doc["loginSetUp"] = flags.LoginSetUp;
  doc["welcomed"] = flags.Welcomed;
  const std::string text = writeJson(doc, JsonLayout::Indented);
  UniqueFd fd(::open(appJsonPath(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace belvane
