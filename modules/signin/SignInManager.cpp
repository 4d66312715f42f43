/*
 * Runs the sign-in life cycle against the web server. It loads the server address, version and
 * device id from the configuration module, posts the login form, reads the JSON answer, stores the
 * credentials and the session, then keeps renewing the ticket and fetches the user's portrait.
 * Work that waits on the network runs as tasks holding a shared_ptr to the manager. After each
 * wait these tasks check closed_, the operation number or the session pointer, so an answer that
 * arrives after a cancel, a newer attempt, a sign-out or Close is dropped. Status changes, ticket
 * renewals and portrait reloads are emitted as events on thread 1.
 */
#include "SignInManager.h"

#include <exception>
#include <string>

#include <json/json.h>

#include "CommunicationApi.h"
#include "ConfigurationApi.h"
#include "KesAsyncHttpWorker.h"
#include "KesConvertUtil.h"
#include "KesCredUtil.h"
#include "KesHttpResult.h"
#include "KesLogger.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesTickSource.h"

namespace kesm {
namespace {

using kes::KesString;

// These are the texts shown on the sign-in view's error line. HandleAnswer and RunSignInAsync pick
// among them by server code or by how the request failed.
constexpr const char16_t* kServerBusy = u"服务器忙，请稍后再试";
constexpr const char16_t* kWrongEnterprise = u"企业帐号错误！";
constexpr const char16_t* kServiceEnded = u"该企业服务已终止！";
constexpr const char16_t* kWrongCaptcha = u"验证码输入错误，请重试！";
constexpr const char16_t* kWrongPassword = u"个人帐号或密码错误，请重新输入！";
constexpr const char16_t* kUserLimit = u"登录失败, 已超过企业可登录的最大人数";
constexpr const char16_t* kProxyNeedsCredentials =
    u"您计算机中设置的代理服务器需要用户名和密码，桌面版尚不支持此类代理。\\r\\n（详询免费客服："
    u"400-100-2000）";
constexpr const char16_t* kNoInternet = u"无法连接到服务器，请检查网络连接后重试";
constexpr const char16_t* kWentOffline = u"Quillon桌面版已掉线，请检查网络连接后重新登录";
constexpr const char16_t* kFormContentType = u"application/x-www-form-urlencoded";

// The length comes from Size(), so a body with embedded zero bytes is kept whole rather than cut
// at the first one.
std::string bodyText(const kes::KesHttpResult& result) {
  const kes::KesBuffer& body = result.GetRawBody();
  return std::string(body.GetCharBuffer(), body.Size());
}

bool parseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader throws, rather than fails, on nesting deeper than its stack limit.
  try {
    // Returns false on malformed text. On success root may hold any JSON type, so callers still
    // check isObject.
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// "success" as a loose truth value: a true boolean, a non-zero number or a non-empty text.
bool looseTrue(const Json::Value& value) {
  // For example, true, 1 and "yes" count as true, while 0, "", null, arrays and objects count as
  // false; the string "false" also counts as true.
  switch (value.type()) {
    case Json::booleanValue:
      return value.asBool();
    case Json::intValue:
      return value.asInt64() != 0;
    case Json::uintValue:
      return value.asUInt64() != 0;
    case Json::realValue:
      return value.asDouble() != 0.0;
    case Json::stringValue:
      return !value.asString().empty();
    default:
      return false;
  }
}

// A member as text: strings as they stand, numbers and booleans in their JSON form,
// anything else (absent, null, arrays, objects) empty.
KesString textOf(const Json::Value& object, const char* key) {
  // A missing key yields a null value here, which falls through to the empty result.
  const Json::Value& value = object[key];
  if (value.isString()) {
    return KesString::FromUtf8(value.asString());
  }
  if (value.isNumeric() || value.isBool()) {
    // asString gives the JSON spelling, e.g. 5 becomes "5" and true becomes "true".
    return KesString::FromUtf8(value.asString());
  }
  return KesString();
}

void hideMember(Json::Value& object, const char* key) {
  // Replaces a string member with its length in UTF-8 bytes, e.g. a 32-byte ticket becomes
  // "***(32)". Missing or non-string members are left as they are.
  if (object.isObject() && object.isMember(key) && object[key].isString()) {
    object[key] = "***(" + std::to_string(object[key].asString().size()) + ")";
  }
}

void logRequestFailure(const char* function,
                       int requestResult,
                       const kes::KesHttpResult& result,
                       const KesString* body) {
  kes::Logger entry(kes::KesLogLevelWarn, function, "SignInManager", __LINE__);
  // The message carries the transport result, HTTP status and platform error together. A body is
  // appended only when the caller passes one, which RunSignInAsync does only for its last,
  // unclassified failure.
  entry.message.Format(
      u"Login Response Http Error, Succ: %d Code: %d Win32Error: %d ErrorExtInfo: %s",
      requestResult, static_cast<int>(result.GetStatusCode()),
      static_cast<int>(result.GetWin32Error()), result.GetErrorExtInfo().GetString());
  if (body != nullptr) {
    entry.message.Append(u"\r\n");
    entry.message.Append(body->GetString());
  }
}

}  // namespace

SignInManager::SignInManager(kes::KesPublisherV3* publisher,
                             SignInEnvironment* environment,
                             SignInViewFactory* viewFactory)
    : publisher_(publisher), environment_(environment), viewFactory_(viewFactory) {}

// The body comes back unchanged when it is not a JSON object with a "value" member, so such
// answers are logged in full. Otherwise the secret string members of "value" are masked and the
// document is written out again.
std::string SignInManager::RedactedAnswer(const std::string& body) {
  Json::Value root;
  if (!parseJson(body, root) || !root.isObject()) {
    return body;
  }
  if (!root.isMember("value")) {
    return body;
  }
  Json::Value& value = root["value"];
  hideMember(value, "ticket");
  hideMember(value, "aesKey");
  // The renewal answer carries the ticket as "value", its id as "value1", its key as "value2".
  hideMember(value, "value");
  hideMember(value, "value2");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

void SignInManager::SetStatus(int status) {
  const int old = status_;
  status_ = status;
  if (publisher_ != nullptr) {
    // Listeners get {old, new}. The event is emitted on every call, even when both values are
    // equal.
    kes::EmitEvent(publisher_, 1, kUIEventSignInStatusChange,
                   kes::KesArgumentV3<UIEventSignInStatusChangeArgs>({old, status}));
  }
}

void SignInManager::LoadSettings() {
  kes::KesPublisherV3* config = environment_->FindPublisher(u"KesmConfiguration");
  // Without the configuration module, settings_ keeps whatever it held before, and the sign-in
  // still proceeds with it.
  if (config == nullptr) {
    KES_LOG_AS(kes::KesLogLevelWarn, "SignInManager::LaunchSignIn", "SignInManager").message =
        u"KesmConfiguration not available; the built-in settings stay in use";
    return;
  }
  // Both queries run synchronously without a task. The web server becomes the base of every URL
  // this class builds, and the version number and device id are sent with later requests.
  auto server = kes::Execute<SyncQueryServerSettingResult>(
      config, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
  auto client = kes::Execute<SyncQueryClientSettingResult>(
      config, nullptr, kes::KesCommandV3<SyncQueryClientSetting>());
  settings_.serverBaseUrl = server.data.webServer;
  settings_.versionNumber = client.data.versionNumber;
  settings_.deviceId = client.data.deviceId;
}

void SignInManager::LaunchSignIn() {
  // The view is created once and kept across launches, but the settings are reloaded on every
  // launch.
  if (view_ == nullptr && viewFactory_ != nullptr) {
    view_ = viewFactory_->CreateSignInView(true);
  }
  LoadSettings();
}

void SignInManager::RunTaskNow(void (SignInManager::*body)(kes::KesTask&)) {
  // The lambda keeps the manager alive until the task ends, which needs the manager to be owned by
  // a shared_ptr for shared_from_this. RunTaskNow uses RunTaskRunnable, whereas QueueTask queues
  // the work for thread 1.
  auto self = shared_from_this();
  kes::KesTaskManager::RunTaskRunnable(new kes::KesTaskFunctionalRunnable(
      [self, body](kes::KesTask& task) { (self.get()->*body)(task); }));
}

void SignInManager::QueueTask(void (SignInManager::*body)(kes::KesTask&)) {
  auto self = shared_from_this();
  kes::KesTaskManager::QueueTaskRunnable(
      1, new kes::KesTaskFunctionalRunnable(
             [self, body](kes::KesTask& task) { (self.get()->*body)(task); }));
}

void SignInManager::StartSignIn(const KesString& enterprise,
                                const KesString& account,
                                const KesString& password,
                                int remember,
                                int autoSignIn,
                                const std::shared_ptr<PortraitDataMyself>& cachedPortrait) {
  SetStatus(SignInStatusSigningIn);
  enterprise_ = enterprise;
  // Names are trimmed and lower-cased, so " Abc " and "abc" count as the same enterprise and give
  // the same UserSubKey. The password is kept as typed.
  enterprise_.Trim().MakeLower();
  account_ = account;
  account_.Trim().MakeLower();
  password_ = password;
  // Both flags are normalised to 0 or 1, e.g. 5 becomes 1.
  remember_ = remember != 0 ? 1 : 0;
  autoSignIn_ = autoSignIn != 0 ? 1 : 0;
  // Portraits of a previous user are dropped. A cached one is keyed by its size, so
  // LoadMyPortraitAsync can skip the download when size 50 already holds the same file.
  portraits_.clear();
  if (cachedPortrait) {
    portraits_[cachedPortrait->size] = cachedPortrait;
  }
  auto self = shared_from_this();
  // A plain attempt goes through RunTaskRunnable, whereas a captcha retry is queued for thread 1.
  kes::KesTaskManager::RunTaskRunnable(new kes::KesTaskFunctionalRunnable(
      [self](kes::KesTask& task) { self->RunSignInAsync(task, Attempt::kPlain, KesString()); }));
}

void SignInManager::StartSignInWithCaptcha(const KesString& captcha) {
  auto self = shared_from_this();
  kes::KesTaskManager::QueueTaskRunnable(
      1, new kes::KesTaskFunctionalRunnable([self, captcha](kes::KesTask& task) {
        self->RunSignInAsync(task, Attempt::kCaptcha, captcha);
      }));
}

void SignInManager::CancelSignIn() {
  // Setting currentOperation_ to 0 makes a login still in flight drop its answer, because the
  // attempt's own number no longer matches.
  if (status_ != SignInStatusSignedOut) {
    SetStatus(SignInStatusSignedOut);
    currentOperation_ = 0;
  }
}

void SignInManager::ReloadCaptcha() {
  QueueTask(&SignInManager::LoadCaptchaImageAsync);
}

void SignInManager::ShowCaptchaPanel() {
  // The panel is shown before its image arrives. LoadCaptchaImageAsync fills it in later, but only
  // if the view still exists.
  if (view_ != nullptr) {
    view_->ShowCaptchaPanel();
  }
  QueueTask(&SignInManager::LoadCaptchaImageAsync);
}

void SignInManager::ShowErrorText(const KesString& text) {
  if (view_ != nullptr) {
    view_->ShowErrorText(text);
  }
}

void SignInManager::OnViewGone(SignInView* view) {
  // Only the current view is forgotten, so a notice from an earlier view does not clear a newer
  // one.
  if (view_ == view) {
    view_ = nullptr;
  }
}

void SignInManager::RunSignInAsync(kes::KesTask& task, Attempt kind, KesString captcha) {
  const char* function = kind == Attempt::kPlain ? "SignInManager::RunSignInAsync"
                                                 : "SignInManager::RunSignInWithCaptchaAsync";
  // Each attempt takes a fresh number. A later attempt, a sign-out or CancelSignIn changes
  // currentOperation_, and the check after the request then drops this answer.
  const uint64_t operation = ++nextOperation_;
  currentOperation_ = operation;

  kes::KesAsyncHttpWorker worker;
  // For example, base B and version 7 give B/P/Authorize/Login?_vn=7.
  worker.SetFullUrl(KesString::FormatString(u"%s/P/Authorize/Login?_vn=%d",
                                            settings_.serverBaseUrl.GetString(),
                                            static_cast<int>(settings_.versionNumber)));
  worker.SetUsePoolCookie(1);
  worker.SetUseAutoProxy(1);
  worker.SetContentType(kFormContentType);
  worker.AppendXFormParam(u"enterprise", enterprise_);
  worker.AppendXFormParam(u"account", account_);
  worker.AppendXFormParam(u"password", password_);
  if (kind == Attempt::kCaptcha) {
    worker.AppendXFormParam(u"imgCode", captcha);
  }
  KesString version;
  // The form's versionNumber is the executable's version from the host, while _vn in the URL is
  // the configured client version.
  version.FromInt32(environment_->ExeVersionNumber());
  worker.AppendXFormParam(u"versionNumber", version);
  worker.AppendXFormParam(u"deviceID", settings_.deviceId);
  kes::KesHttpResult result;
  // The task waits here for the answer. Anything may change in the meantime, which is why the
  // checks that follow are needed.
  const int requestResult = worker.RequestAsync(task, result);

  // When the manager is closed, the attempt has been superseded or the view is gone, nothing is
  // shown or stored for this answer.
  if (closed_ || currentOperation_ != operation || view_ == nullptr) {
    return;
  }
  // The body is read only when the request completed with HTTP 200. Every other outcome falls
  // through to the failure cases below, which are tried in order.
  if (requestResult == 1 && result.GetStatusCode() == 200) {
    const std::string body = bodyText(result);
    KES_LOG_AS(kes::KesLogLevelInfo, function, "SignInManager")
        .message.Format(u"Login Response, Json: %s",
                        KesString::FromUtf8(RedactedAnswer(body)).GetString());
    Json::Value root;
    bool parsed = parseJson(body, root) && root.isObject();
    if (parsed) {
      try {
        // On success the credentials are stored before the session is built. root["value"] is
        // passed even when absent; SucceedSignIn then finds a null and starts no renewal.
        if (looseTrue(root["success"])) {
          RememberCredentials();
          SucceedSignIn(&root["value"]);
        } else {
          // "message" is treated as a code; HandleAnswer maps it to an error text or to the
          // captcha panel.
          HandleAnswer(kind, textOf(root, "message"));
        }
        return;
      } catch (const std::exception&) {
        // Any std::exception thrown while handling the answer ends here, including one from
        // RememberCredentials or SucceedSignIn, and is reported like an unparsable body.
        parsed = false;
      }
    }
    KES_LOG_AS(kes::KesLogLevelWarn, function, "SignInManager").message =
        u"Login Http Json Parse Error.";
    ShowErrorText(kServerBusy);
    return;
  }
  // A failed captcha attempt always reports the busy text. The proxy and no-internet texts are
  // shown only for plain attempts.
  if (kind == Attempt::kCaptcha) {
    logRequestFailure(function, requestResult, result, nullptr);
    ShowErrorText(kServerBusy);
    return;
  }
  // 407 is HTTP's Proxy Authentication Required.
  if (requestResult == 1 && result.GetStatusCode() == 407) {
    logRequestFailure(function, requestResult, result, nullptr);
    ShowErrorText(kProxyNeedsCredentials);
    return;
  }
  // No-internet is considered only when the request itself did not complete.
  if (requestResult != 1 && result.IsNoInternet()) {
    KES_LOG_AS(kes::KesLogLevelWarn, function, "SignInManager").message = u"Login No Internet.";
    ShowErrorText(kNoInternet);
    return;
  }
  // Everything else, e.g. a completed request with status 500, is logged with its body and shown
  // as a busy server.
  const KesString body = KesString::FromUtf8(bodyText(result));
  logRequestFailure(function, requestResult, result, &body);
  ShowErrorText(kServerBusy);
}

void SignInManager::HandleAnswer(Attempt kind, const KesString& code) {
  const bool captcha = kind == Attempt::kCaptcha;
  // On a plain attempt, codes 002 and 004 open the captcha panel; on a captcha attempt they report
  // a wrong captcha or a wrong password. 005 gives a different text for each kind, and any unknown
  // or empty code reports a wrong password.
  if (code.Compare(u"000") == 0) {
    ShowErrorText(kWrongEnterprise);
  } else if (code.Compare(u"001") == 0) {
    ShowErrorText(kServiceEnded);
  } else if (code.Compare(u"002") == 0) {
    captcha ? ShowErrorText(kWrongCaptcha) : ShowCaptchaPanel();
  } else if (code.Compare(u"003") == 0) {
    ShowErrorText(kServerBusy);
  } else if (code.Compare(u"004") == 0) {
    captcha ? ShowErrorText(kWrongPassword) : ShowCaptchaPanel();
  } else if (code.Compare(u"005") == 0) {
    ShowErrorText(captcha ? kUserLimit : kWrongPassword);
  } else {
    ShowErrorText(kWrongPassword);
  }
}

void SignInManager::RememberCredentials() {
  // Credentials are written under account@enterprise. When remember is off, the write still
  // happens, with an empty secret.
  const KesString user = UserSubKey();
  kes::KesBuffer secret;
  if (remember_ != 0) {
    // The secret is "Y|" or "N|" for auto sign-in, followed by the password's UTF-8 bytes, e.g.
    // "Y|pass".
    secret.AssignString(autoSignIn_ != 0 ? "Y|" : "N|", true);
    kes::KesBuffer password = password_.UTF8Buffer(false);
    secret.Append(password);
  }
  kes::credUtil::writeCred(kSignInCredentialTarget, user, secret);
}

void SignInManager::SucceedSignIn(const void* valuePointer) {
  // valuePointer must point to a Json::Value; RunSignInAsync passes root["value"], which lives as
  // long as root.
  const Json::Value& value = *static_cast<const Json::Value*>(valuePointer);
  // A "value" that is not an object carries no session; it is treated like null.
  if (value.isObject()) {
    auto session = std::make_shared<SignInCompleteData>();
    const Json::Value& id = value["employeeID"];
    // employeeID is taken only when it fits an int; otherwise it is 0.
    session->employeeID = id.isInt() ? id.asInt() : 0;
    session->name = textOf(value, "name");
    session->fullName = textOf(value, "fullName");
    session->enterpriseName = textOf(value, "enterpriseName");
    session->ticket = textOf(value, "ticket");
    session->ticketID = textOf(value, "ticketID");
    session->aesKey = textOf(value, "aesKey");
    session->profileImage = textOf(value, "profileImage");
    session->nypIPs = textOf(value, "nypIPs");
    const Json::Value& expire = value["expireDurationOfSeconds"];
    // The lifetime defaults to 600 seconds when the member is missing, negative, fractional or not
    // a number.
    const uint32_t lifetime = expire.isUInt() ? expire.asUInt() : 600;
    // session_ marks the live session. A renewal loop or a portrait load started for an older
    // session stops when it finds a different pointer here.
    session_ = session;
    auto self = shared_from_this();
    // Renewal runs as its own task on thread 1 and holds the session it renews.
    kes::KesTaskManager::QueueTaskRunnable(
        1, new kes::KesTaskFunctionalRunnable([self, session, lifetime](kes::KesTask& task) {
          self->LoopOfGetNewTicket(task, session, lifetime);
        }));
    RunTaskNow(&SignInManager::LoadMyPortraitAsync);
  }
  if (view_ != nullptr) {
    // The screen position is saved so that a view opened later by OpenLaterView appears in the
    // same place. view_ is cleared first, so the manager no longer refers to the view by the time
    // Destroy is called.
    savedRect_ = view_->ScreenRect();
    SignInView* view = view_;
    view_ = nullptr;
    view->Destroy();
  }
  // The status becomes signed in even when "value" carried no session; QueryStatus then reports
  // signed in with empty session fields.
  SetStatus(SignInStatusSignedIn);
  if (kes::KesPublisherV3* communication = environment_->FindPublisher(u"KesmCommunication")) {
    // The floating panel is launched synchronously, without a task, through the communication
    // module's launch command.
    kes::Execute<kes::KesEmptyCommandResultV3>(communication, nullptr,
                                               kes::KesCommandV3<UICommandLaunchMain>());
  } else {
    KES_LOG_AS(kes::KesLogLevelWarn, "SignInManager::RunSignInAsync", "SignInManager").message =
        u"KesmCommunication not available; the floating panel is not launched";
  }
}

KesString SignInManager::UserSubKey() const {
  // For example, account "li" and enterprise "abc" give "li@abc"; both were already trimmed and
  // lower-cased by StartSignIn.
  KesString key = account_;
  key.Append(u"@");
  key.Append(enterprise_.GetString());
  return key;
}

void SignInManager::LoopOfGetNewTicket(kes::KesTask& task,
                                       std::shared_ptr<SignInCompleteData> session,
                                       uint32_t lifetimeSeconds) {
  // The ticket is renewed after two thirds of its lifetime. For example, 600 s gives 600*2000/3 =
  // 400000 ms. The 64-bit product keeps large lifetimes from overflowing before the division.
  uint32_t due = kes::tickSource::tickCount() +
                 static_cast<uint32_t>(static_cast<uint64_t>(lifetimeSeconds) * 2000 / 3);
  int failures = 0;
  for (;;) {
    // The checks every 10 s before the due time would find nothing to do: one wait sleeps
    // through them and ends at the same check, the first one at or after the due time.
    const int32_t untilDue = static_cast<int32_t>(due - kes::tickSource::tickCount());
    // untilDue is rounded up to whole checks, e.g. 400000 ms with 10000 ms checks gives 40 checks
    // in one wait. When the due time has passed or is at most one check away, a single check is
    // waited.
    const uint32_t checks =
        untilDue > static_cast<int32_t>(kRenewalCheckMs)
            ? (static_cast<uint32_t>(untilDue) + kRenewalCheckMs - 1) / kRenewalCheckMs
            : 1;
    // renewalWaits_ counts waits and renewalChecks_ counts the checks they stand for. A wait that
    // ends in an early return is counted only in renewalWaits_.
    ++renewalWaits_;
    task.AwaitTimeOut(checks * kRenewalCheckMs);
    if (closed_ || session_ != session) {
      return;
    }
    renewalChecks_ += checks;
    // Signed tick difference: correct across the 32-bit wrap.
    if (static_cast<int32_t>(kes::tickSource::tickCount() - due) >= 0) {
      kes::KesAsyncHttpWorker worker;
      KesString url = settings_.serverBaseUrl;
      url.Append(KesString::FormatString(
                     u"/P/Authorize/GetNewTicket?deviceID=%s&oldtid=%s&oldticket=%s&_vn=%d",
                     kes::convertUtil::urlEncode(settings_.deviceId).GetString(),
                     kes::convertUtil::urlEncode(session->ticketID).GetString(),
                     kes::convertUtil::urlEncode(session->ticket).GetString(),
                     static_cast<int>(settings_.versionNumber))
                     .GetString());
      worker.SetFullUrl(url);
      worker.SetUsePoolCookie(1);
      worker.SetUseAutoProxy(1);
      kes::KesHttpResult result;
      const int requestResult = worker.RequestAsync(task, result);
      if (closed_ || session_ != session) {
        return;
      }
      bool renewed = false;
      if (requestResult == 1 && result.GetStatusCode() == 200) {
        const std::string body = bodyText(result);
        Json::Value root;
        if (parseJson(body, root)) {
          KES_LOG_AS(kes::KesLogLevelInfo, "SignInManager::LoopOfGetNewTicket", "SignInManager")
              .message.Format(u"GetNewTicket Response, Json: %s",
                              KesString::FromUtf8(RedactedAnswer(body)).GetString());
          try {
            // Here "success" must be the boolean true, which is stricter than looseTrue in the
            // login. The new ticket, id and key come from value, value1 and value2, and value3 is
            // the next lifetime in seconds.
            const Json::Value& success = root.isObject() ? root["success"] : Json::Value::null;
            const Json::Value& value = root.isObject() ? root["value"] : Json::Value::null;
            if (success.isBool() && success.asBool() && value.isObject()) {
              session->ticket = textOf(value, "value");
              session->ticketID = textOf(value, "value1");
              session->aesKey = textOf(value, "value2");
              const Json::Value& next = value["value3"];
              const uint32_t lifetime = next.isUInt() ? next.asUInt() : 600;
              failures = 0;
              // A renewal resets the failure count and moves the due time to two thirds of the new
              // lifetime from now.
              due = kes::tickSource::tickCount() +
                    static_cast<uint32_t>(static_cast<uint64_t>(lifetime) * 2000 / 3);
              renewed = true;
              if (publisher_ != nullptr) {
                // Ticket listeners receive {ticketID, ticket, aesKey} in that order.
                kes::EmitEvent(publisher_, 1, kUIEventAuthTicketChange,
                               kes::KesArgumentV3<UIEventAuthTicketChangeArgs>(
                                   {session->ticketID, session->ticket, session->aesKey}));
              }
            }
          } catch (const std::exception&) {
            renewed = false;
          }
        }
      }
      // Each due check that fails counts once, whatever the cause. The due time stays in the past,
      // so the following waits are single checks and the request is retried at each one.
      if (!renewed) {
        ++failures;
      }
    }
    // After kRenewalFailuresToOffline failures in a row the manager goes offline, but only if this
    // is still the live session; the loop ends either way.
    if (failures >= kRenewalFailuresToOffline) {
      if (session_ == session) {
        GoOffline();
      }
      return;
    }
  }
}

void SignInManager::LoadMyPortraitAsync(kes::KesTask& task) {
  // A copy of session_ is taken so that a sign-out or a newer session during the download is
  // noticed by comparing pointers afterwards.
  const std::shared_ptr<SignInCompleteData> session = session_;
  if (!session || session->profileImage.IsEmpty()) {
    return;
  }
  KesString fileName = session->profileImage;
  // The file name is the profile image name with "2.jpg" appended, e.g. "abc" gives "abc2.jpg",
  // and it is stored under size 50.
  fileName.Append(u"2.jpg");
  auto cached = portraits_.find(50);
  // A cached size-50 portrait with the same file name, such as one passed to StartSignIn, is kept,
  // and no download is made.
  if (cached != portraits_.end() && cached->second &&
      cached->second->fileName.Compare(fileName) == 0) {
    return;
  }
  kes::KesAsyncHttpWorker worker;
  KesString url = settings_.serverBaseUrl;
  url.Append(u"/P/DF/Get/");
  url.Append(kes::convertUtil::urlEncode(fileName).GetString());
  worker.SetFullUrl(url);
  worker.SetUsePoolCookie(1);
  worker.SetUseAutoProxy(1);
  kes::KesHttpResult result;
  const int requestResult = worker.RequestAsync(task, result);
  if (closed_ || session_ != session || requestResult != 1 || result.GetStatusCode() != 200) {
    return;
  }
  auto portrait = std::make_shared<PortraitDataMyself>();
  portrait->size = 50;
  portrait->fileName = fileName;
  portrait->image = result.GetRawBody();
  portraits_[50] = portrait;
  const KesString subKey = UserSubKey();
  // The image and its file name go under the account@enterprise subkey as Portrait50Buffer and
  // Portrait50File.
  environment_->WriteRegValue(subKey, u"Portrait50Buffer", portrait->image);
  environment_->WriteRegValue(subKey, u"Portrait50File", portrait->fileName);
  if (publisher_ != nullptr) {
    // The event names size 50; its other two fields are sent as 0.
    kes::EmitEvent(publisher_, 1, kUIEventMyPortraitReloaded,
                   kes::KesArgumentV3<UIEventMyPortraitReloadedArgs>({50, 0, 0}));
  }
}

void SignInManager::LoadCaptchaImageAsync(kes::KesTask& task) {
  kes::KesAsyncHttpWorker worker;
  KesString url = settings_.serverBaseUrl;
  // The "_" parameter takes the tick count, so two reloads request different URLs.
  url.Append(KesString::FormatString(u"/Account/GetCodeImg?enterprise=%s&account=%s&_=%d",
                                     kes::convertUtil::urlEncode(enterprise_).GetString(),
                                     kes::convertUtil::urlEncode(account_).GetString(),
                                     static_cast<int>(kes::tickSource::tickCount()))
                 .GetString());
  worker.SetFullUrl(url);
  worker.SetUsePoolCookie(1);
  worker.SetUseAutoProxy(1);
  kes::KesHttpResult result;
  const int requestResult = worker.RequestAsync(task, result);
  // The image is dropped when the manager is closed, the request failed or the view is gone.
  if (!closed_ && requestResult == 1 && result.GetStatusCode() == 200 && view_ != nullptr) {
    view_->ShowCaptchaImage(result.GetRawBody());
  }
}

SignInView* SignInManager::OpenLaterView() {
  if (viewFactory_ == nullptr) {
    return nullptr;
  }
  // A later view is created with false, where the launch passes true. It is placed where the
  // previous view was, when a position was saved.
  view_ = viewFactory_->CreateSignInView(false);
  if (view_ != nullptr && !savedRect_.IsEmpty()) {
    view_->MoveTo(savedRect_);
  }
  return view_;
}

void SignInManager::GoOffline() {
  // Going offline happens only from the signed-in state and only while no view is open, so a
  // repeated call, or one during sign-out, does nothing.
  if (status_ != SignInStatusSignedIn || view_ != nullptr) {
    return;
  }
  SetStatus(SignInStatusSignedOut);
  if (SignInView* view = OpenLaterView()) {
    view->ShowErrorText(kWentOffline);
    view->Show();
  }
}

void SignInManager::SignOut(int exitApp) {
  // The sign-out runs as a task that holds the manager. With exitApp 1 the program's exit is
  // queued once the server has answered; with 0 the view shows the progress.
  auto self = shared_from_this();
  kes::KesTaskManager::RunTaskRunnable(new kes::KesTaskFunctionalRunnable(
      [self, exitApp](kes::KesTask& task) { self->SignOutAsync(task, exitApp); }));
}

void SignInManager::SignOutAsync(kes::KesTask& task, int exitApp) {
  // While a view is open, the sign-out is ignored.
  if (view_ != nullptr) {
    return;
  }
  SetStatus(SignInStatusSigningOut);
  if (exitApp == 0) {
    if (SignInView* view = OpenLaterView()) {
      view->ShowSignOutProgress();
      view->Show();
    }
  }
  // Taking a new operation number also makes a login still in flight drop its answer.
  const uint64_t operation = ++nextOperation_;
  currentOperation_ = operation;
  kes::KesAsyncHttpWorker worker;
  worker.SetFullUrl(KesString::FormatString(u"%s/P/Authorize/LogOff?_vn=%d",
                                            settings_.serverBaseUrl.GetString(),
                                            static_cast<int>(settings_.versionNumber)));
  worker.SetUsePoolCookie(1);
  worker.SetUseAutoProxy(1);
  kes::KesHttpResult result;
  const int requestResult = worker.RequestAsync(task, result);
  KES_LOG_AS(kes::KesLogLevelInfo, "SignInManager::SignOutAsync", "SignInManager")
      .message.Format(u"Sign Out Result: %d, StatusCode: %d", requestResult,
                      static_cast<int>(result.GetStatusCode()));
  if (closed_) {
    return;
  }
  // The status becomes signed out whether or not the request succeeded, unless the manager was
  // closed in the meantime.
  SetStatus(SignInStatusSignedOut);
  if (exitApp == 1) {
    environment_->QueueAppExit();
  }
  // The completion is shown only if no newer operation has started and the view still exists.
  if (currentOperation_ == operation && view_ != nullptr) {
    view_->ShowSignOutComplete();
  }
}

void SignInManager::Close() {
  // After Close, every waiting task drops its result at its next check. The session, the view and
  // the factory are released, and the view is not destroyed.
  closed_ = true;
  currentOperation_ = 0;
  session_.reset();
  view_ = nullptr;
  viewFactory_ = nullptr;
}

UICommandQueryStatusResult SignInManager::QueryStatus() const {
  // The session fields stay empty when there is no session, e.g. before sign-in or after Close.
  UICommandQueryStatusResult out;
  out.status = status_;
  out.enterprise = enterprise_;
  out.account = account_;
  if (session_) {
    out.enterpriseName = session_->enterpriseName;
    out.employeeID = session_->employeeID;
    out.name = session_->name;
    out.fullName = session_->fullName;
    out.ticketID = session_->ticketID;
    out.ticket = session_->ticket;
    out.aesKey = session_->aesKey;
    out.nypIPs = session_->nypIPs;
  }
  return out;
}

UICommandQueryMyPortraitResult SignInManager::QueryMyPortrait() const {
  UICommandQueryMyPortraitResult out;
  // Only the size-50 portrait is reported; without one, the result keeps its defaults.
  auto found = portraits_.find(50);
  if (found != portraits_.end() && found->second) {
    out.size = 50;
    out.fileName = found->second->fileName;
    out.image = found->second->image;
  }
  return out;
}

}  // namespace kesm
