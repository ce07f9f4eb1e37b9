/*
 * Turns settings into the Setup form's texts and, on OK, checks the form's number fields in
 * kSetupFields order, building new settings from current or stopping at the first bad field.
 */
#include "frontend/setup.h"

#include <optional>
#include <string_view>

#include "diag/trace.h"

QVT_TRACE_MODULE("CPA_SDlg");

namespace qvt::frontend {
namespace {

constexpr std::uint32_t kUdpBlockLimit = 8192;

// Any control other than the three named ones gives the socket buffer text, so kSetupFields can
// name only these four controls.
const std::string& TextOf(const SetupForm& form, int control) {
  switch (control) {
    case kSetupCpaPort:
      return form.cpaPort;
    case kSetupNoCpaPort:
      return form.noCpaPort;
    case kSetupBlockSize:
      return form.blockSize;
    default:
      return form.socketBuffer;
  }
}

}  // namespace

SetupForm FormFrom(const DemoSettings& s) {
  SetupForm form;
  form.cpaPort = std::to_string(s.cpaPort);
  form.noCpaPort = std::to_string(s.noCpaPort);
  form.tcp = s.tcp;
  form.oneThread = s.oneThread;
  form.blockSize = std::to_string(s.blockSize);
  form.socketBuffer = std::to_string(s.socketBuffer);
  form.showDebug = s.testMode;
  return form;
}

std::variant<DemoSettings, SetupError> AcceptSetup(const SetupForm& form,
                                                   const DemoSettings& current) {
  DemoSettings s = current;
  // tcp is taken first so that the UDP limit below sees the protocol the form chose.
  s.tcp = form.tcp;
  std::uint32_t values[std::size(kSetupFields)];
  for (std::size_t i = 0; i < std::size(kSetupFields); ++i) {
    const SetupField& field = kSetupFields[i];
    const std::optional<long long> v = WholeNumber(TextOf(form, field.control));
    if (!v || *v < field.lowest || *v > field.highest) {
      return SetupError{field.control,
                        "Please enter an integer between " + std::to_string(field.lowest) +
                            " and " + std::to_string(field.highest) + " for " + field.label + "."};
    }
    // The range check above keeps each value within 1 to 65536, so the cast keeps it; values
    // follows kSetupFields' order, which the indices below rely on.
    values[i] = static_cast<std::uint32_t>(*v);
  }
  s.cpaPort = values[0];
  s.noCpaPort = values[1];
  s.oneThread = form.oneThread;
  s.blockSize = values[2];
  if (!s.tcp && s.blockSize > kUdpBlockLimit) {
    QVT_TRACE(0, "Changing UDP send buffer size to %d", kUdpBlockLimit);
    // With UDP, a block size of 16384 is saved as 8192.
    s.blockSize = kUdpBlockLimit;
  }
  s.socketBuffer = values[3];
  return s;
}

}  // namespace qvt::frontend
