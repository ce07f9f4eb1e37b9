// The demo client's work: compat checks and timed transfers against the demo server.
#pragma once
