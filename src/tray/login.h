// The login item behind "Open at Login": switching it on and off, and the check that refuses to
// switch it on while the program runs straight from its download.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace belvane {

// The login item service's status values that the program tells apart.
constexpr int kLoginItemEnabled = 1;
constexpr int kLoginItemNeedsApproval = 2;

// What the login item rules use of the system; the default is the platform's own calls.
struct LoginSystem {
  std::function<Result<void>(bool on)> set;
  std::function<int()> status;
  std::function<void()> openLoginItems;
  std::function<std::string()> exePath;

  static LoginSystem platform();
};

extern const char kBlockedMessage[];
extern const char kApprovalMessage[];

// Switches the login item on or off. Asks the service only when the state has to change; when
// switching on needs the user's approval, System Settings opens at Login Items and the error
// says so.
Result<void> setAutostart(bool on, const LoginSystem& sys = LoginSystem::platform());

// The message that blocks switching on while the program runs from a mounted volume or from
// App Translocation; empty when nothing blocks.
std::string autostartBlocked(const LoginSystem& sys = LoginSystem::platform());

}  // namespace belvane
