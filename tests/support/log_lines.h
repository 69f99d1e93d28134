// Keeps the program's log lines (core/log.h) for one test: the sink is set while the object lives
// and taken away with it. The sink may be called on any of the program's threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace belvane::testsupport {

class LogLines {
 public:
  LogLines() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { setLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int count(const std::string& text) const { return static_cast<int>(matching(text).size()); }
  // Whether exactly this line was logged.
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace belvane::testsupport
