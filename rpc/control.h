// The control commands of the product (qvtctrl, and the control request 'B').
#pragma once

// Runs one control command; 1 or 0 as the command's result. Null arguments are
// empty.
int QVT_Control(const char* command, const char* argument1, const char* argument2);

// Sends this host's policy file to its own kernel component; 1 when taken.
int QVT_PushLocalConfig();

// Where a console wants the information lines printed as well (qvtctrl); null for
// none.
using ControlOutput = void (*)(const char* line);
void QVT_SetControlOutput(ControlOutput output);

// The interpreter as a served control request runs it: STATUS EXIT prints the status
// and does not end the serving process.
void QVT_ControlRequest(const char* command, const char* argument1, const char* argument2);
