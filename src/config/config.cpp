/*
 * Loads the settings file into memory and writes it back whole after each change. OpenStore reads
 * the file, moves a damaged one aside, fills in a missing service address or credentials and saves
 * if it added anything. From then on Get and Update share one mutex, and Update saves before
 * letting go of it. saveLocked writes a temporary file, flushes it and renames it over the real
 * one, so a reader sees either the old content or the new.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/build_config.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/os.h"
#include "core/sys.h"

namespace belvane {

namespace {

constexpr const char* kFileName = "comms.json";

// Forces the file's bytes to stable storage. fsync alone does not on macOS; F_FULLFSYNC does where
// the filesystem supports it.
int flushToDisk(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  // A signal can interrupt fsync before it is done, so EINTR means try again and not failure.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Ends the process on failure because randomString has no way to report one, and its zero-filled
// buffer would otherwise become a credential.
void fillRandom(unsigned char* buf, std::size_t count) {
  if (int err = os::secureRandom(buf, count); err != 0) {
    std::fprintf(stderr, "the system's random source failed: %s\n", std::strerror(err));
    std::exit(1);
  }
}

// Three bytes become four characters; a remainder of one byte gives two and of two bytes three,
// with no "=" padding. The byte 0xFF alone gives the indexes 63 and 48, so "_w".
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length: 9 bytes give 12 characters and 32 bytes give 43.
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
  // Nothing has been written to `out` at this point. Once the text parses the result is true, even
  // if every field stays empty.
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
  // The directory is made for its owner alone because the file in it holds credentials.
  if (auto made = makeDirs(dir, 0700); !made) return made.error();
  std::unique_ptr<Store> store(new Store(cleanFilePath(std::filesystem::path(dir) / kFileName)));

  bool broken = false;
  if (auto text = readFile(store->path_); text) {
    broken = !decodeConfig(*text, store->cfg_);
    if (broken) store->cfg_ = Config{};
  } else {
    // A missing file is the normal first start. Any other read failure counts as damage, so the
    // file is moved aside and not overwritten.
    broken = !text.error().is(fileMissingKind());
  }
  if (broken) {
    // Keep a damaged or unreadable file: it holds the pairing token and the media server's
    // credentials, which the save below would otherwise replace for good.
    struct stat st {};
    // lstat does not follow links, so only a regular file is moved, not a symbolic link or a
    // directory.
    if (::lstat(store->path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string aside = store->path_ + ".broken";
      // Replaces an earlier ".broken" file, so only the latest is kept. If the move fails, opening
      // stops before the save could overwrite the file.
      if (::rename(store->path_.c_str(), aside.c_str()) != 0) {
        return sysError("rename " + store->path_ + " " + aside, errno);
      }
    }
  }

  bool changed = false;
  if (store->cfg_.Quoril.empty()) {
    store->cfg_.Quoril = defaultServiceAddress();
    changed = true;
  }
  // Both are replaced when either is missing, so a key is never paired with a secret from another
  // draw.
  if (store->cfg_.APIKey.empty() || store->cfg_.APISecret.empty()) {
    store->cfg_.APIKey = "QRL" + randomString(9);
    store->cfg_.APISecret = randomString(32);
    changed = true;
  }
  if (changed) {
    // Called without the lock: no other thread can know the store before it is returned.
    if (auto saved = store->saveLocked(); !saved) return saved.error();
  }
  return store;
}

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<void> Store::Update(const std::function<void(Config&)>& mutate) {
  // Held through the save as well, since two saves at once would write the same temporary file.
  std::lock_guard lock(mu_);
  mutate(cfg_);
  return saveLocked();
}

Result<void> Store::saveLocked() {
  const std::string data = encodeConfig(cfg_);
  const std::string tmp = path_ + ".tmp";

  // O_TRUNC clears what an earlier failed save may have left. The temporary file sits beside the
  // real one, so the rename stays within one directory.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return sysError("open " + tmp, errno);
  if (auto wrote = writeAll(fd.get(), data); !wrote) return wrote.error().wrap("write " + tmp);
  // Without the flush a power cut could leave an empty comms.json after the rename.
  if (flushToDisk(fd.get()) != 0) return sysError("sync " + tmp, errno);
  // release gives up ownership first, so the destructor cannot close the same descriptor number a
  // second time.
  if (::close(fd.release()) != 0) return sysError("close " + tmp, errno);

  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return sysError("rename " + tmp + " " + path_, errno);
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
