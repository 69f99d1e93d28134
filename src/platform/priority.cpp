/*
 * Gives the display text of a thread priority; a value outside the listed cases yields "unknown".
 */
#include "platform/priority.h"

namespace belvane {

const char* describe(ThreadPriority p) {
  switch (p) {
    case ThreadPriority::Unchanged:
      return "unchanged";
    case ThreadPriority::Raised:
      return "raised nice level";
    case ThreadPriority::Interactive:
      return "user-interactive";
  }
  return "unknown";
}

}  // namespace belvane
