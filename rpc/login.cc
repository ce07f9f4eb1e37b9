// The administrator login of remote requests: the user id must be AdminUserID and the
// password must pass the system's logon (PAM, service from the setting PamService,
// "qvt" unless set). Neither the user id nor the password is ever written anywhere.
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/cv.h"
#include "common/infofile.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "rpc/service.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

// Wipes memory that held a password, in a way the compiler keeps.
void Wipe(void* data, std::size_t length) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  while (length-- > 0) *p++ = 0;
}

const std::string& PamService() {
  static const std::string service =
      LoadSettings().GetString(kSettingsSection, "PamService", "qvt", 64);
  return service;
}

struct Credentials {
  const char* user;
  const char* password;
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* credentials = static_cast<const Credentials*>(data);
  auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = credentials->password;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = credentials->user;
    answers[i].resp = answer != nullptr ? strdup(answer) : nullptr;
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// PAM modules delay a failed logon; here that would only hold up the server's thread.
void NoDelay(int, unsigned, void*) {}

// PAM_SUCCESS, or the PAM result that failed.
int SystemLogon(const char* user, const char* password, pam_handle_t** handle) {
  Credentials credentials{user, password};
  const pam_conv conversation{Converse, &credentials};
  int result = pam_start(PamService().c_str(), user, &conversation, handle);
  if (result != PAM_SUCCESS) return result;
  pam_set_item(*handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(NoDelay));
  result = pam_authenticate(*handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS) result = pam_acct_mgmt(*handle, PAM_DISALLOW_NULL_AUTHTOK);
  return result;
}

}  // namespace

bool Login(std::span<std::uint8_t, kCredentialSize> userID,
           std::span<std::uint8_t, kCredentialSize> password) {
  QVT_FieldCipher(1, CipherKeys().userID, userID.data(), kCredentialSize);
  QVT_FieldCipher(1, CipherKeys().password, password.data(), kCredentialSize);
  char user[kCredentialSize + 1] = {};
  char secret[kCredentialSize + 1] = {};
  std::memcpy(user, userID.data(), kCredentialSize);
  std::memcpy(secret, password.data(), kCredentialSize);
  Wipe(password.data(), kCredentialSize);

  bool passed = true;
  const COMMONVECTOR* cv = pCommonVector;
  if (cv != nullptr && cv->AdminUserID[0] != '\0') {
    if (std::strncmp(user, cv->AdminUserID, sizeof cv->AdminUserID) != 0) {
      QVT_TRACE(0, "User ID '%s' not valid", "***");
      passed = false;
    } else if (CvHasNtFacilities(*cv)) {
      // PAM's modules keep state of their own (getpwnam's buffer, the audit socket):
      // one logon at a time.
      static std::mutex logons;
      std::lock_guard lock(logons);
      pam_handle_t* handle = nullptr;
      const int result = SystemLogon(user, secret, &handle);
      if (result != PAM_SUCCESS) {
        QVT_TRACE(1, "LogonUser API Failed for following reason:");
        QVT_TRACE(1, "%s", pam_strerror(handle, result));
        passed = false;
      }
      if (handle != nullptr) pam_end(handle, result);
    }
  }
  Wipe(secret, sizeof secret);
  Wipe(user, sizeof user);
  return passed;
}

}  // namespace qvt::rpc
