/*
 * Wraps POSIX file calls so that a failure comes back as an Error worded from errno. The
 * descriptor loops writeAll and readAll report the bare cause; writeFile and readFile open the
 * path, run the matching loop and put the operation and path in front of it. errnoText supplies
 * the wording for all of them and for makeDirs.
 */
#include "core/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"

namespace belvane {

namespace {

// GNU strerror_r returns the text; the XSI form fills the buffer.
[[maybe_unused]] const char* pickText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pickText(const char* text, const char*) { return text; }

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string systemText(int err) {
  char buf[256] = {};
  // The return type of strerror_r selects the pickText overload, so this line builds with either
  // form of the call.
  return pickText(strerror_r(err, buf, sizeof buf), buf);
}

std::string errnoText(int err) {
  std::string text = systemText(err);
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error sysError(const std::string& what, int err) { return Error(what + ": " + errnoText(err)); }

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoText(errno));
    // A write may take fewer bytes than offered: of 10 bytes with 4 taken, 6 remain for the next
    // round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> readAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoText(errno));
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return sysError("open " + path, errno);
  if (auto wrote = writeAll(fd.get(), data); !wrote) return wrote.error().wrap("write " + path);
  // Closed by hand because some write errors only surface at close; release() gives up ownership
  // first, so UniqueFd does not close the descriptor again.
  if (::close(fd.release()) != 0) return sysError("close " + path, errno);
  return {};
}

const void* fileMissingKind() {
  // The address is the identity that Error::is compares; the value is never read.
  static const char kind = 0;
  return &kind;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, since building the message may change errno before the ENOENT test.
    const int err = errno;
    Error failed = sysError("open " + path, err);
    if (err == ENOENT) return Error(failed.message(), fileMissingKind());
    return failed;
  }
  std::string out;
  if (auto read = readAll(fd.get(), out); !read) return read.error().wrap("read " + path);
  return out;
}

Result<void> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir " + dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  // Parents come first: for "/x/a/b" with only "/x" present, the inner call makes "/x/a". A slash
  // at index 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir " + trimmed, err);
  }
  return {};
}

std::string cleanFilePath(const std::filesystem::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string systemHostName() {
  char buf[256] = {};
  // Leaving out the last byte keeps the zeroed buffer terminated even when a long name is cut.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace belvane
