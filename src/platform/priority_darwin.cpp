// macOS: the QoS class user-interactive, which any program may give its own threads.
#include <pthread.h>
#include <pthread/qos.h>

#include "platform/priority.h"

namespace belvane {

namespace {

// One record per thread, so no lock is needed. asked stays true even when the system refused, so a
// refusal is remembered until restoreThisThread clears it.
struct Before {
  bool asked = false;
  ThreadPriority granted = ThreadPriority::Unchanged;
  qos_class_t qos = QOS_CLASS_UNSPECIFIED;
};
thread_local Before before;

}  // namespace

ThreadPriority raiseThisThread() {
  if (before.asked) return before.granted;
  // Read before the change; read afterwards, it would give back the raised class and the restore
  // would do nothing.
  before.qos = qos_class_self();
  before.granted = pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) == 0
                       ? ThreadPriority::Interactive
                       : ThreadPriority::Unchanged;
  before.asked = true;
  return before.granted;
}

void restoreThisThread() {
  if (!before.asked) return;
  before.asked = false;
  if (before.granted == ThreadPriority::Unchanged) return;
  // Unspecified is not a class a thread can be set to, so such a thread goes to the default one.
  pthread_set_qos_class_self_np(
      before.qos == QOS_CLASS_UNSPECIFIED ? QOS_CLASS_DEFAULT : before.qos, 0);
}

int raiseChildThreads(int) { return 0; }

}  // namespace belvane
