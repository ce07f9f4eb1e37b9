// The receive thread of one demo port; the engine starts it (engine/engine.h).
#pragma once

class DemoEngine;
class DemoListener;

// Opens the record's port, then serves one exchange after another (a compat check, or
// a transfer that is counted and discarded) until an error or a stop, keeping the
// display and the record's remaining count current. What it holds stays in the
// record, which the engine releases once the thread has ended.
void DemoReceiveThread(DemoEngine& engine, DemoListener& record);
