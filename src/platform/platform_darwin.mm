// The macOS calls: the own executable path, alerts through osascript, addresses through open,
// and the login item through SMAppService.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/portable.h"

namespace belvane {

std::optional<std::string> startedPath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // sets the size needed, NUL included
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::string userConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/Library/Application Support";
}

void alert(const std::string& title, const std::string& message) {
  (void)runToolAndWait("osascript", {"-e", appleScriptAlert(title, message)});
}

void openURL(const std::string& url) { (void)startTool("open", {url}); }

Result<void> loginItemSet(bool on) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      SMAppService* service = [SMAppService mainAppService];
      NSError* error = nil;
      BOOL ok =
          on ? [service registerAndReturnError:&error] : [service unregisterAndReturnError:&error];
      if (ok) return {};
      // The text is copied into the error before the pool releases it.
      NSString* description = error != nil ? error.localizedDescription : nil;
      const char* text = description != nil ? description.UTF8String : nullptr;
      if (text == nullptr || *text == '\0') return Error("unknown error");
      return Error(text);
    }
  }
  return Error("login items need macOS 13 or later");
}

int loginItemStatus() {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      return static_cast<int>([SMAppService mainAppService].status);
    }
  }
  return 3;  // not found
}

void openLoginItems() {
  if (@available(macOS 13.0, *)) {
    [SMAppService openSystemSettingsLoginItems];
  }
}

}  // namespace belvane
