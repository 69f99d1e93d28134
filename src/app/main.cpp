#include "app/app.h"

int main(int argc, char** argv) { return belvane::appMain(argc, argv, nullptr); }
