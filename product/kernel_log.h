// Moving the kernel component's own records: its trace records into logs/qvtk.log,
// its messages into the event log.
#pragma once

// Appends the kernel component's pending trace records to logs/qvtk.log, at most
// TraceRecords of them; a record once taken is always written.
void QVT_WriteKernelTrace();

// Sends the kernel component's pending messages to the event log, at most
// TraceRecords of them. Returns the last kernel call's result.
int QVT_FlushKernelMessages();
