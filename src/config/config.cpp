#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/build_config.h"
#include "core/fd.h"
#include "core/json.h"

namespace belvane {

namespace {

constexpr const char* kFileName = "comms.json";

// "<op> <path>: <system text>", the system text starting in lower case.
Error sysError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(op + " " + path + ": " + text);
}

// Creates `dir` and its missing parents with 0700; existing directories keep their permissions.
Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(trimmed.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", trimmed, err);
  }
  return {};
}

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome readFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::Failed;
    if (n == 0) return ReadOutcome::Read;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> writeAll(int fd, const std::string& path, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Forces the file's bytes to stable storage. fsync alone does not on macOS; F_FULLFSYNC does where
// the filesystem supports it.
int flushToDisk(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

void fillRandom(unsigned char* buf, std::size_t count) {
#if defined(__APPLE__)
  arc4random_buf(buf, count);
#else
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::getrandom(buf + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
      std::exit(1);
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

const char* defaultServiceAddress() { return BELVANE_DEFAULT_SERVICE; }

std::string randomString(std::size_t count) {
  std::string bytes(count, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), count);
  return base64url(reinterpret_cast<const unsigned char*>(bytes.data()), count);
}

std::string encodeConfig(const Config& cfg) {
  Json obj = Json::object();
  obj["quoril"] = cfg.Quoril;
  if (!cfg.Token.empty()) obj["token"] = cfg.Token;
  if (!cfg.Church.empty()) obj["church"] = cfg.Church;
  obj["apiKey"] = cfg.APIKey;
  obj["apiSecret"] = cfg.APISecret;
  if (!cfg.Device.empty()) obj["device"] = cfg.Device;
  return writeJson(obj, JsonLayout::Indented);
}

bool decodeConfig(const std::string& text, Config& out) {
  auto value = readFirstJson(text);
  if (!value) return false;
  // Wrong types and nulls leave their field empty; the other fields are still taken.
  (void)readString(*value, "quoril", out.Quoril);
  (void)readString(*value, "token", out.Token);
  (void)readString(*value, "church", out.Church);
  (void)readString(*value, "apiKey", out.APIKey);
  (void)readString(*value, "apiSecret", out.APISecret);
  (void)readString(*value, "device", out.Device);
  return true;
}

Result<std::unique_ptr<Store>> Store::OpenStore(const std::string& dir) {
  if (auto made = makeDirs(dir); !made) return made.error();
  std::unique_ptr<Store> store(
      new Store((std::filesystem::path(dir) / kFileName).lexically_normal().string()));

  std::string text;
  bool broken = false;
  switch (readFile(store->path_, text)) {
    case ReadOutcome::Read:
      broken = !decodeConfig(text, store->cfg_);
      if (broken) store->cfg_ = Config{};
      break;
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Failed:
      broken = true;
      break;
  }
  if (broken) {
    // Keep a damaged or unreadable file: it holds the pairing token and the media server's
    // credentials, which the save below would otherwise replace for good.
    struct stat st {};
    if (::lstat(store->path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string aside = store->path_ + ".broken";
      if (::rename(store->path_.c_str(), aside.c_str()) != 0) {
        return sysError("rename", store->path_ + " " + aside, errno);
      }
    }
  }

  bool changed = false;
  if (store->cfg_.Quoril.empty()) {
    store->cfg_.Quoril = defaultServiceAddress();
    changed = true;
  }
  if (store->cfg_.APIKey.empty() || store->cfg_.APISecret.empty()) {
    store->cfg_.APIKey = "QRL" + randomString(9);
    store->cfg_.APISecret = randomString(32);
    changed = true;
  }
  if (changed) {
    if (auto saved = store->saveLocked(); !saved) return saved.error();
  }
  return store;
}

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<void> Store::Update(const std::function<void(Config&)>& mutate) {
  std::lock_guard lock(mu_);
  mutate(cfg_);
  return saveLocked();
}

Result<void> Store::saveLocked() {
  const std::string data = encodeConfig(cfg_);
  const std::string tmp = path_ + ".tmp";

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return sysError("open", tmp, errno);
  if (auto wrote = writeAll(fd.get(), tmp, data); !wrote) return wrote.error();
  // Without the flush a power cut could leave an empty comms.json after the rename.
  if (flushToDisk(fd.get()) != 0) return sysError("sync", tmp, errno);
  if (::close(fd.release()) != 0) return sysError("close", tmp, errno);

  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return sysError("rename", tmp + " " + path_, errno);
  }

  // Make the rename itself durable; the new file is already in place, so a failure here is not
  // worth reporting.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)flushToDisk(dirFd.get());
  return {};
}

}  // namespace belvane
