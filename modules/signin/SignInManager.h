// SignInManager: the one session of the signed-in user. It signs in over HTTP (with an
// optional captcha), remembers the credentials, downloads the user's portrait, renews the
// ticket every 10 s from two thirds of its lifetime, signs out, and goes offline when the
// ticket can no longer be renewed. Its state changes reach the other modules as the events
// of the publisher it is given.
//
//   auto manager = std::make_shared<kesm::SignInManager>(publisher, environment, factory);
//   manager->LaunchSignIn();                          // on thread 1
//   manager->StartSignIn(u"demo", u"alice", u"demo123", 1, 0, nullptr);   // from the dialog
//
// Thread: everything on thread 1; the tasks run there and interleave only at their waits.
// The tasks hold the manager alive (create it with make_shared).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "KesBuffer.h"
#include "KesPublisherV3.h"
#include "KesString.h"
#include "SignInApi.h"
#include "SignInEnvironment.h"
#include "SignInView.h"

namespace kes {
class KesTask;
class KesHttpResult;
}  // namespace kes

namespace kesm {

struct SignInCompleteData {
  int32_t employeeID = 0;
  kes::KesString name;
  kes::KesString fullName;
  kes::KesString enterpriseName;
  kes::KesString ticket;
  kes::KesString ticketID;
  kes::KesString aesKey;
  kes::KesString profileImage;
  kes::KesString nypIPs;
};

struct PortraitDataMyself {
  int size = 50;
  kes::KesString fileName;
  kes::KesBuffer image;
};

// The configuration values the manager works with.
struct SignInSettings {
  kes::KesString serverBaseUrl;
  uint16_t versionNumber = 0;  // "_vn"
  kes::KesString deviceId;
};

inline constexpr const char16_t* kSignInCredentialTarget = u"Quillon桌面版";
inline constexpr uint32_t kRenewalCheckMs = 10000;
inline constexpr int kRenewalFailuresToOffline = 3;

class SignInManager : public std::enable_shared_from_this<SignInManager> {
 public:
  SignInManager(kes::KesPublisherV3* publisher,
                SignInEnvironment* environment,
                SignInViewFactory* viewFactory);
  SignInManager(const SignInManager&) = delete;
  SignInManager& operator=(const SignInManager&) = delete;

  // Values used when "KesmConfiguration" is not there to ask.
  void SetFallbackSettings(const SignInSettings& settings) { settings_ = settings; }
  const SignInSettings& Settings() const { return settings_; }

  // UICommandLaunchSignIn: opens the dialog of the start (unless one exists) and reads
  // the settings from "KesmConfiguration".
  void LaunchSignIn();
  void StartSignIn(const kes::KesString& enterprise,
                   const kes::KesString& account,
                   const kes::KesString& password,
                   int remember,
                   int autoSignIn,
                   const std::shared_ptr<PortraitDataMyself>& cachedPortrait);
  void StartSignInWithCaptcha(const kes::KesString& captcha);
  void CancelSignIn();
  void ReloadCaptcha();
  // UICommandSignOut.
  void SignOut(int exitApp);
  // UICommandOffline.
  void GoOffline();

  void ShowCaptchaPanel();
  void ShowErrorText(const kes::KesString& text);

  // The dialog reports that its window is gone.
  void OnViewGone(SignInView* view);
  // The module's dialog, or null.
  SignInView* View() const { return view_; }

  int Status() const { return status_; }
  UICommandQueryStatusResult QueryStatus() const;
  UICommandQueryMyPortraitResult QueryMyPortrait() const;
  std::shared_ptr<SignInCompleteData> CurrentSession() const { return session_; }
  // The registry sub key of the stored user: "<account>@<enterprise>".
  kes::KesString UserSubKey() const;

  // The module is going away: the tasks still waiting end at their next wake without
  // touching the dialog, the host or the session.
  void Close();
  // How many 10-second renewal checks have passed (for diagnostics and tests); the loop
  // wakes only for those at or after the due time, and counts the ones it slept through
  // when it wakes.
  uint32_t RenewalChecks() const { return renewalChecks_; }
  // How many times the renewal loop has begun a wait (one wait may sleep through several
  // checks): once this reaches n, wait n runs (read on the UI thread, where the loop runs).
  uint32_t RenewalWaits() const { return renewalWaits_; }

  // The log text of a sign-in or renewal answer, with the ticket and key values hidden.
  static std::string RedactedAnswer(const std::string& body);

 private:
  enum class Attempt { kPlain, kCaptcha };

  void SetStatus(int status);
  void LoadSettings();
  void RunSignInAsync(kes::KesTask& task, Attempt kind, kes::KesString captcha);
  void HandleAnswer(Attempt kind, const kes::KesString& code);
  void SucceedSignIn(const void* value);
  void RememberCredentials();
  void LoopOfGetNewTicket(kes::KesTask& task,
                          std::shared_ptr<SignInCompleteData> session,
                          uint32_t lifetimeSeconds);
  void LoadMyPortraitAsync(kes::KesTask& task);
  void LoadCaptchaImageAsync(kes::KesTask& task);
  void SignOutAsync(kes::KesTask& task, int exitApp);
  SignInView* OpenLaterView();
  void RunTaskNow(void (SignInManager::*body)(kes::KesTask&));
  void QueueTask(void (SignInManager::*body)(kes::KesTask&));

  kes::KesPublisherV3* publisher_;
  SignInEnvironment* environment_;
  SignInViewFactory* viewFactory_;
  SignInView* view_ = nullptr;

  int status_ = SignInStatusSignedOut;
  kes::KesString enterprise_;
  kes::KesString account_;
  kes::KesString password_;
  int remember_ = 0;
  int autoSignIn_ = 0;
  SignInSettings settings_;
  uint64_t nextOperation_ = 0;
  uint64_t currentOperation_ = 0;
  std::shared_ptr<SignInCompleteData> session_;
  std::map<int, std::shared_ptr<PortraitDataMyself>> portraits_;
  SignInRect savedRect_;
  bool closed_ = false;
  uint32_t renewalChecks_ = 0;
  uint32_t renewalWaits_ = 0;
};

}  // namespace kesm
