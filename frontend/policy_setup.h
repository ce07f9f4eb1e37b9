// The demo's policy rules: one incoming rule per demo port, with the demo's options,
// in MarlinPath + "config/policy.cfg", pushed to the product when they had to be
// added.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "frontend/settings.h"

// A policy line read in a strict, numeric form: seven fields separated by blanks and
// line ends (not tabs), the numbers as their leading decimal integer cut to 16 bits.
class RuleString {
 public:
  // Why a line could not be read; what() is the product's text for it.
  class Error : public std::exception {
   public:
    explicit Error(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

   private:
    const char* text_;
  };

  // Reads line (its line end may be on it). Throws Error: "Null pointer passed to rule
  // object constructor.", "Blank line (or worse) passed to rule object constructor."
  // (an empty line, or one of 255 characters or more), or "Bad token encountered
  // while parsing rule string." (a field missing, too long, or out of range).
  explicit RuleString(const char* line);
  virtual ~RuleString() = default;

  // Same host and service (exact text) and protocol.
  bool SameRule(const RuleString& other) const;
  // SameRule, and the four options equal too.
  bool SameRuleAndOptions(const RuleString& other) const;

  const std::string& host() const { return host_; }
  const std::string& service() const { return service_; }
  std::uint16_t protocol() const { return protocol_; }
  const std::string& line() const { return line_; }  // without its line end

 private:
  std::string host_;                     // at most 127 characters
  std::string service_;                  // at most 9
  std::uint16_t protocol_ = 0;           // 6, 17 or 255
  std::uint16_t compressionOption_ = 0;  // 0 or 1
  std::uint16_t compression_ = 0;        // 0 to 2
  std::uint16_t encryptionOption_ = 0;   // 0 or 1
  std::uint16_t encryption_ = 0;         // 0 to 3
  std::string line_;
};

namespace qvt::frontend {

// The demo rule for a port: "<INCOMING> port protocol 0 1 0 1" (protocol 6 over TCP,
// 17 over UDP).
std::string DemoRule(std::uint32_t port, bool tcp);

// MarlinPath (at most 259 characters) + "config/policy.cfg".
std::string PolicyFilePath();

}  // namespace qvt::frontend

// Makes sure the policy file holds both demo rules with the demo's options; when it
// had to add them, it rewrites the file (the demo rules first, then the lines kept)
// and calls QVT_CFG_Update. Every outcome is traced.
void DemoPolicySetup(const qvt::frontend::DemoSettings& settings);

// Normalises the policy file through the product's parser and writer and, unless the
// product is in demo mode, sends it to this host as a set-config request.
void QVT_CFG_Update();
