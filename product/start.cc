#include "product/start.h"

#include "diag/trace.h"
#include "product/message.h"
#include "product/report.h"

namespace qvt {
namespace {

void ShowToUser(int type, const char* text) { QVT_ShowMessage(type, text); }

constexpr ReportSink kProductSink{QVT_ReportEvent, ShowToUser};

}  // namespace

void UseProductReporting() { SetReportSink(&kProductSink); }

COMMONVECTOR* StartProduct() {
  UseProductReporting();
  return MapCommonVector(MapRole::kStart);
}

}  // namespace qvt
