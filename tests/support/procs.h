// The processes of this machine as an outside observer finds them in /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace belvane::testsupport {

// Processes other than this one (zombies included) whose environment holds `entry`
// ("NAME=value", the whole of one variable).
inline std::vector<pid_t> pidsWithEnv(const std::string& entry) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream env("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nul = text.find('\0', at);
      if (nul == std::string::npos) nul = text.size();
      if (text.compare(at, nul - at, entry) == 0) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = nul + 1;
    }
  }
  ::closedir(proc);
  return pids;
}

}  // namespace belvane::testsupport
