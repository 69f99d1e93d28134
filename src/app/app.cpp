#include "app/app.h"

namespace belvane {

int appMain(int, char**) { return 0; }

}  // namespace belvane
