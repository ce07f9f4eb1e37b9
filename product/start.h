// The first steps of the product family's programs.
#pragma once

#include "common/cv.h"

namespace qvt {

// Reports of this process reach the event log, and messages meant for the user reach
// the product's message program. Every program of the family takes this step first.
void UseProductReporting();

// For a program at a console that prints there what it tells the user (information
// lines among them): reports go where UseProductReporting sends them, except that
// messages for the user reach the message program only where it shows message boxes
// (ShowMessagesAsBoxesOnly), and that standard error gets, at once on the reporting
// thread, each message of types error, warning and security shown to the user and,
// while every report is asked for (PrintEveryReport), each report of those types.
void UseConsoleReporting();
void PrintEveryReport(bool every);

// Starts the product in this process: product reporting, then the common vector,
// mapped as a program that starts the product (qvttask, the demo servers) maps it: a
// start that fills a new block begins a fresh log. Tools (qvtctrl, qvtmsg) map the
// block with QVT_MapCommonVector instead. Returns the block, or null (reported).
COMMONVECTOR* StartProduct();

}  // namespace qvt
