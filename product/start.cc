#include "product/start.h"

namespace qvt {

void UseProductReporting() {}

COMMONVECTOR* StartProduct() {
  UseProductReporting();
  return QVT_MapCommonVector();
}

}  // namespace qvt
