#include "app/app.h"
#include "tray/tray.h"

int main(int argc, char** argv) { return belvane::appMain(argc, argv, belvane::trayRunner()); }
