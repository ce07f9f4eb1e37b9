// The first steps of the product family's programs.
#pragma once

#include "common/cv.h"

namespace qvt {

// Reports of this process reach the event log, and messages meant for the user reach
// the product's message program. Every program of the family takes this step first.
void UseProductReporting();

// Starts the product in this process: product reporting, then the common vector,
// mapped as a program that starts the product (qvttask, the demo servers) maps it: a
// start that fills a new block begins a fresh log. Tools (qvtctrl, qvtmsg) map the
// block with QVT_MapCommonVector instead. Returns the block, or null (reported).
COMMONVECTOR* StartProduct();

}  // namespace qvt
