// The entry point: the life cycle of app/ with the menu-bar app of tray/ when the program has one.
#include "app/app.h"
#include "tray/tray.h"

int main(int argc, char** argv) {
  using namespace belvane;
  TrayRunner tray;
  if (TrayMain trayMain = belvane::trayMain()) {
    tray = [trayMain](running& r, const std::string& pageURL) {
      return trayMain(TrayBridge{.dir = r.dir,
                                 .status = [&r] { return r.bridge->Status(); },
                                 .stop = [&r](Clock::duration grace) { r.Stop(grace); }},
                      pageURL);
    };
  }
  return appMain(argc, argv, tray);
}
