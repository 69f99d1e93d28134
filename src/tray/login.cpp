/*
 * Decides whether the login item has to change and carries that out through the calls held in
 * LoginSystem. setAutostart doesn't look at the program's path, so callers ask autostartBlocked
 * first when switching on.
 */
#include "tray/login.h"

#include "platform/platform.h"

namespace belvane {

const char kBlockedMessage[] =
    "Drag \"Belvane\" into your Applications folder, then open it from there. It works for now, "
    "but it can only start by itself when you log in once it's in Applications.";
const char kApprovalMessage[] =
    "Turn on \"Belvane\" in System Settings > General > Login Items (just opened for you).";

LoginSystem LoginSystem::platform() {
  return LoginSystem{
      .set = [](bool on) { return belvane::loginItemSet(on); },
      .status = [] { return belvane::loginItemStatus(); },
      .openLoginItems = [] { belvane::openLoginItems(); },
      .exePath = [] { return belvane::exePath(); },
  };
}

Result<void> setAutostart(bool on, const LoginSystem& sys) {
  const int status = sys.status();
  if (on && status == kLoginItemEnabled) return {};
  // An item awaiting approval is not skipped here: switching off still has to withdraw it through
  // set(false).
  if (!on && status != kLoginItemEnabled && status != kLoginItemNeedsApproval) return {};
  auto changed = sys.set(on);
  if (changed) return {};
  // Read again, because the failed set call may itself have moved the status to needing approval.
  if (on && sys.status() == kLoginItemNeedsApproval) {
    sys.openLoginItems();
    return Error(kApprovalMessage);
  }
  return changed.error();
}

std::string autostartBlocked(const LoginSystem& sys) {
  const std::string path = sys.exePath();
  // rfind from position 0 matches a prefix only, while the App Translocation folder may stand
  // anywhere in the path.
  if (path.rfind("/Volumes/", 0) == 0 || path.find("/AppTranslocation/") != std::string::npos) {
    return kBlockedMessage;
  }
  return "";
}

}  // namespace belvane
