#include "rpc/control.h"

#include "diag/trace.h"

QVT_TRACE_MODULE("crpcutil");

int QVT_Control(const char* command, const char*, const char*) {
  QVT_REPORT(QVT_LOG_ERROR, "Control command %s is not served yet", command != nullptr ? command : "");
  return 0;
}

int QVT_PushLocalConfig() { return 0; }

void QVT_ControlRequest(const char* command, const char* argument1, const char* argument2) {
  QVT_Control(command, argument1, argument2);
}
