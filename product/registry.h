// Registry values. On this platform the registry is an INI file (QVT_REGISTRY, else
// /etc/qvt/registry.ini) whose sections are key paths and whose keys are value
// names:
//
//   [SYSTEM\CurrentControlSet\Services\Cloaker-Compacta-Driver\Parameters]
//   Options = 4
//
// A value is a 32-bit number, decimal or "0x" hexadecimal.
#pragma once

#include <cstdint>

enum QvtRegRoot { QVT_REG_LOCAL_MACHINE };

// The value, or fallback when the key or value cannot be read (traced).
std::uint32_t QVT_ReadRegDword(QvtRegRoot root, const char* subkey, const char* valueName,
                               std::uint32_t fallback);
