#include "common/cv.h"

COMMONVECTOR* pCommonVector = nullptr;
