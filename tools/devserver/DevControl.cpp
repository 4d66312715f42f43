/*
 * Serves the /_control/ actions that steer the dev server. Handle looks the action up in the GET
 * or POST table by method. It answers 405 when only the other table has the action and 404 when
 * neither does, parses a POST body as JSON, and presets the answer to {"ok":true} before calling
 * the member handler. Each handler reads fields through Call: Text yields "" for anything but a
 * string, Count range-checks whole numbers and keeps the first error message, and Fail writes the
 * error response and returns false. When a handler returns true, Handle sends call.answer.
 */
#include "DevControl.h"

#include <random>

#include <httplib.h>

#include "DevHttpSupport.h"

namespace devserver {
namespace {

// Decodes "hex" ("53041B..." with optional spaces) into bytes.
bool decodeHex(const std::string& text, std::string& out) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') {
      digits += c;
    }
  }
  if (digits.size() % 2 != 0 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Each pair of digits becomes one byte, so "53 04" gives two bytes; odd counts and non-hex
    // characters were refused above.
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return true;
}

std::string userKeyOf(const std::string& enterprise, const std::string& account) {
  // Both parts are lowercased, so account "Alice" of enterprise "Demo" gives "alice@demo".
  return toLowerAscii(account) + "@" + toLowerAscii(enterprise);
}

}  // namespace

std::string DevControl::Call::Text(const char* key) const {
  // A missing field, a number and null all read as "", so callers cannot tell them apart.
  return body[key].isString() ? body[key].asString() : std::string();
}

// A missing or null field returns the fallback without the range check, so a fallback of -1 lets
// callers tell "not given" from any valid value. Only the first failure's message is kept: with
// max 2, {"step": 3} yields nullopt and "\"step\" must be a whole number from 0 to 2". isInt
// refuses 1.5 and "3".
std::optional<int> DevControl::Call::Count(const char* key, int fallback, int max) {
  const Json::Value& value = body[key];
  if (value.isNull()) {
    return fallback;
  }
  if (!value.isInt() || value.asInt() < 0 || value.asInt() > max) {
    if (error.empty()) {
      error =
          std::string("\"") + key + "\" must be a whole number from 0 to " + std::to_string(max);
    }
    return std::nullopt;
  }
  return value.asInt();
}

bool DevControl::Call::Fail(int status, const std::string& message) {
  // An empty message falls back to the error collected in call.error, such as one left by Count.
  controlError(response, status, message.empty() ? error : message);
  return false;
}

DevControl::DevControl(DevWorld& world, std::string baseUrl)
    : world_(world), baseUrl_(std::move(baseUrl)) {}

const std::map<std::string, DevControl::Action>& DevControl::GetActions() {
  // Static locals are built once on first use; std::map keeps the names sorted.
  static const std::map<std::string, Action> kActions = {{"received", &DevControl::Received},
                                                         {"captcha", &DevControl::CaptchaCode}};
  return kActions;
}

const std::map<std::string, DevControl::Action>& DevControl::PostActions() {
  static const std::map<std::string, Action> kActions = {
      {"received/clear", &DevControl::ClearReceived},
      {"reset", &DevControl::Reset},
      {"counts", &DevControl::Counts},
      {"push", &DevControl::Push},
      {"push/drop", &DevControl::PushDrop},
      {"push/refuse-signon", &DevControl::PushRefuseSignOn},
      {"push/ignore", &DevControl::PushIgnore},
      {"push/delay", &DevControl::PushDelay},
      {"push/raw", &DevControl::PushRaw},
      {"push/listeners", &DevControl::PushListeners},
      {"push/access-points", &DevControl::PushAccessPoints},
      {"fail", &DevControl::Fail},
      {"answer", &DevControl::Answer},
      {"tickets", &DevControl::Tickets},
      {"captcha", &DevControl::Captcha},
      {"answer-code", &DevControl::AnswerCode},
      {"update", &DevControl::Update},
      {"portrait", &DevControl::Portrait},
  };
  return kActions;
}

std::vector<std::string> DevControl::ActionNames() {
  std::vector<std::string> names;
  // GET names come first, then POST names, each sorted; "captcha" is listed twice because both
  // tables have it.
  for (const auto* actions : {&GetActions(), &PostActions()}) {
    for (const auto& [name, action] : *actions) {
      names.push_back(name);
    }
  }
  return names;
}

void DevControl::Handle(const std::string& action,
                        const httplib::Request& request,
                        httplib::Response& response) {
  Call call{request, response, Json::Value(Json::objectValue), Json::Value(Json::objectValue), {}};
  const bool post = request.method == "POST";
  const auto& actions = post ? PostActions() : GetActions();
  auto found = actions.find(action);
  if (found == actions.end()) {
    const auto& others = post ? GetActions() : PostActions();
    if (others.count(action) != 0) {
      // For example, GET /_control/reset gives 405 "use POST for /_control/reset".
      call.Fail(405, "use " + std::string(post ? "GET" : "POST") + " for /_control/" + action);
    } else {
      call.Fail(404, "no control action \"" + action + "\"");
    }
    return;
  }
  // Only POST bodies are read; GET handlers take their input from the query.
  if (post && !readJson(request.body, call.body, call.error)) {
    call.Fail(400);
    return;
  }
  // Handlers that only act leave this as the whole answer; Received replaces it.
  call.answer["ok"] = true;
  if ((this->*found->second)(call)) {
    // The note is set only when the handler succeeds.
    requestNote() = action;
    answerJson(response, call.answer);
  }
}

bool DevControl::Received(Call& call) {
  int64_t since = 0;
  const std::string sinceText = fieldOr(queryOf(call.request), "since");
  // An absent "since" means 0; negative values are refused before the cast to unsigned.
  if (!sinceText.empty() && (!parseInt(sinceText, since) || since < 0)) {
    return call.Fail(400, "\"since\" must be a sequence number");
  }
  call.answer = world_.Received(static_cast<uint64_t>(since));
  return true;
}

bool DevControl::CaptchaCode(Call& call) {
  const std::string session = fieldOr(queryOf(call.request), "session");
  // Unknown sessions get 404 instead of an empty code.
  if (!world_.HasSession(session)) {
    return call.Fail(404, "no session \"" + session + "\"");
  }
  call.answer["code"] = world_.PendingCaptcha(session);
  return true;
}

bool DevControl::ClearReceived(Call&) {
  world_.ClearReceived();
  return true;
}

bool DevControl::Reset(Call&) {
  world_.ClearFaults();
  return true;
}

bool DevControl::Counts(Call& call) {
  const std::string enterprise = call.Text("enterprise");
  const std::string account = call.Text("account");
  // A missing "event" means "ChangeRemind". An explicit "" or a non-string value means no
  // notification and "notified": 0.
  const std::string event = call.body.isMember("event") ? call.Text("event") : "ChangeRemind";
  // The mere presence of "raw" wins over "counts", whatever its value.
  const bool raw = call.body.isMember("raw");
  if (!raw && !call.body["counts"].isObject()) {
    return call.Fail(400, "\"counts\" must be an object of count fields (or give \"raw\")");
  }
  const bool ok = raw ? world_.SetRawRemindValue(enterprise, account, call.body["raw"], call.error)
                      : world_.SetCounts(enterprise, account, call.body["counts"], call.error);
  if (!ok) {
    // rfind from position 0 tests a prefix: errors starting "no user" become 404, all others 400.
    return call.Fail(call.error.rfind("no user", 0) == 0 ? 404 : 400);
  }
  call.answer["notified"] =
      event.empty() ? 0 : world_.Notify(userKeyOf(enterprise, account), 0x03, event);
  return true;
}

bool DevControl::Push(Call& call) {
  // Defaults to the request type Counts notifies with; 0 passes Count and is refused here.
  const std::optional<int> type = call.Count("type", 0x03, 0x7F);
  if (!type || *type == 0) {
    return call.Fail(400, "\"type\" must be a request type 1 to 127");
  }
  const std::string account = call.Text("account");
  // Without an account the key is empty, and the enterprise is read only when an account is given.
  const std::string key = account.empty() ? "" : userKeyOf(call.Text("enterprise"), account);
  const int notified =
      world_.Notify(key, static_cast<uint8_t>(*type),
                    call.body.isMember("event") ? call.Text("event") : "ChangeRemind");
  // A negative count means there is no push access point.
  if (notified < 0) {
    return call.Fail(503, "the push access point is not running");
  }
  call.answer["notified"] = notified;
  return true;
}

bool DevControl::PushDrop(Call& call) {
  const int dropped = world_.DropPushConnections();
  if (dropped < 0) {
    return call.Fail(503, "the push access point is not running");
  }
  call.answer["dropped"] = dropped;
  return true;
}

bool DevControl::PushRefuseSignOn(Call& call) {
  const std::optional<int> n = call.Count("count", 1);
  // step defaults to 2 and must be 1 or 2. A 0 passes Count, so it gets the fallback message
  // below.
  const std::optional<int> step = call.Count("step", 2, 2);
  if (!n || !step || *step == 0) {
    return call.Fail(400, call.error.empty() ? "\"step\" must be 1 or 2" : call.error);
  }
  world_.RefusePushSignOn(*n, *step);
  return true;
}

bool DevControl::PushIgnore(Call& call) {
  const std::optional<int> n = call.Count("count", 1);
  if (!n) {
    return call.Fail(400);
  }
  world_.IgnorePushRequests(*n);
  return true;
}

bool DevControl::PushDelay(Call& call) {
  // The -1 fallback marks "ms" as missing: {} gets the "give \"ms\"" message, while {"ms": -5}
  // gets Count's range message.
  const std::optional<int> ms = call.Count("ms", -1, kMaxStallMs);
  const std::optional<int> n = call.Count("count", 1);
  if (!ms || !n || *ms < 0) {
    return call.Fail(400, call.error.empty() ? "give \"ms\" (up to 600000)" : call.error);
  }
  world_.DelayPushAnswers(*ms, *n);
  return true;
}

bool DevControl::PushRaw(Call& call) {
  std::string bytes;
  if (!decodeHex(call.Text("hex"), bytes) || bytes.empty()) {
    return call.Fail(400, "\"hex\" must be bytes in hexadecimal digits");
  }
  std::vector<size_t> splits;
  size_t previous = 0;
  for (const Json::Value& at : call.body["split"]) {
    // Offsets must rise strictly and stay strictly inside the bytes. For 4 bytes, [1, 3] is
    // accepted, while [0], [2, 2] or [4] are refused. A missing "split" gives no split points.
    if (!at.isUInt() || at.asUInt() <= previous || at.asUInt() >= bytes.size()) {
      return call.Fail(400, "\"split\" must be ascending offsets inside the bytes");
    }
    previous = at.asUInt();
    splits.push_back(previous);
  }
  // Checked before looking up the push control, so bad input gets 400 even when the access point
  // is not running.
  const std::optional<int> gap = call.Count("gapMs", 100, 10000);
  if (!gap) {
    return call.Fail(400);
  }
  DevPushControl* push = world_.PushControl();
  if (push == nullptr) {
    return call.Fail(503, "the push access point is not running");
  }
  const std::string account = call.Text("account");
  call.answer["sent"] = push->SendRaw(
      account.empty() ? "" : userKeyOf(call.Text("enterprise"), account), bytes, splits, *gap);
  return true;
}

bool DevControl::PushListeners(Call& call) {
  static const std::map<std::string, DevListenerMode> kModes = {
      {"serve", DevListenerMode::kServe},
      {"refuse", DevListenerMode::kRefuse},
      {"close", DevListenerMode::kClose},
      {"silent", DevListenerMode::kSilent}};
  const Json::Value& modes = call.body["modes"];
  // Between 1 and 16 entries; each one adds a listener, and the addresses are answered in the same
  // order.
  if (!modes.isArray() || modes.empty() || modes.size() > 16) {
    return call.Fail(400,
                     "\"modes\" must list 1 to 16 of \"serve\", \"refuse\", \"close\", "
                     "\"silent\"");
  }
  DevPushControl* push = world_.PushControl();
  if (push == nullptr) {
    return call.Fail(503, "the push access point is not running");
  }
  Json::Value addresses(Json::arrayValue);
  for (const Json::Value& mode : modes) {
    auto found = kModes.find(mode.isString() ? mode.asString() : std::string());
    if (found == kModes.end()) {
      return call.Fail(400, "unknown listener mode " + writeJson(mode));
    }
    const std::string address = push->AddListener(found->second, call.error);
    if (address.empty()) {
      // AddListener leaves its reason in call.error, which Fail reports.
      return call.Fail(500);
    }
    addresses.append(address);
  }
  call.answer["addresses"] = addresses;
  return true;
}

bool DevControl::PushAccessPoints(Call& call) {
  const Json::Value& list = call.body["nypIPs"];
  if (!list.isNull() && !list.isString()) {
    return call.Fail(400, "\"nypIPs\" must be the text sign-in answers give, or null");
  }
  // null removes the setting, and a string is passed on as it stands.
  world_.SetAccessPoints(list.isNull() ? std::nullopt : std::optional(list.asString()));
  return true;
}

bool DevControl::Fail(Call& call) {
  const std::string path = call.Text("path");
  const std::optional<int> n = call.Count("count", 1);
  // status 0 means no status. Count applies only its default maximum here; the real 100 to 599
  // range is checked below.
  const std::optional<int> status = call.Count("status", 0);
  const std::optional<int> stall = call.Count("stallMs", 0);
  if (!n || !status || !stall) {
    return call.Fail(400);
  }
  if (path.empty() || path.front() != '/' || path.rfind("/_control/", 0) == 0) {
    return call.Fail(400, "\"path\" must be a service path such as /P/Authorize/Login");
  }
  // At least one of status and stall must be non-zero. {"path":"/P/Authorize/Login","status":503}
  // arms a 503, and {"path":...,"stallMs":2000} arms only a delay.
  if ((*status != 0 && (*status < 100 || *status > 599)) || *stall > kMaxStallMs ||
      (*status == 0 && *stall == 0)) {
    return call.Fail(400, "give \"status\" (100 to 599) or \"stallMs\" (up to 600000), or both");
  }
  // A count of 0 is raised to 1, so every arm affects at least one request.
  world_.ArmFault(path, DevFault{*status, *stall}, std::max(*n, 1));
  return true;
}

bool DevControl::Answer(Call& call) {
  const std::string path = call.Text("path");
  const std::optional<int> n = call.Count("count", 1);
  // Defaults to 200; Count caps it at 599 and the lower bound is checked below.
  const std::optional<int> status = call.Count("status", 200, 599);
  if (!n || !status) {
    return call.Fail(400);
  }
  if (path.empty() || path.front() != '/' || path.rfind("/_control/", 0) == 0) {
    return call.Fail(400, "\"path\" must be a service path such as /P/Authorize/Login");
  }
  if (*status < 100) {
    return call.Fail(400, "\"status\" must be 100 to 599");
  }
  DevRawAnswer answer;
  answer.status = *status;
  const Json::Value& body = call.body["body"];
  // A text is sent as it stands; any other JSON value is sent as JSON.
  answer.body = body.isString() ? body.asString() : body.isNull() ? "" : writeJson(body);
  // An explicit contentType wins, even "". Otherwise string bodies get text/plain and every other
  // body gets JSON, including an absent one.
  answer.contentType = call.body.isMember("contentType") ? call.Text("contentType")
                       : body.isString()                 ? "text/plain; charset=utf-8"
                                                         : "application/json; charset=utf-8";
  // Only an unsigned integer sets a cut-off; absent or null leaves it unset.
  if (call.body["truncateAt"].isUInt()) {
    answer.truncateAt = call.body["truncateAt"].asUInt();
  } else if (!call.body["truncateAt"].isNull()) {
    return call.Fail(400, "\"truncateAt\" must be a byte count");
  }
  world_.ArmAnswer(path, std::move(answer), std::max(*n, 1));
  return true;
}

bool DevControl::Tickets(Call& call) {
  // The -1 fallbacks mean "leave unchanged", so refuseRenewals 0 is still applied while
  // advanceSeconds 0 does nothing.
  const std::optional<int> refuse = call.Count("refuseRenewals", -1);
  const std::optional<int> lifetime = call.Count("lifetime", -1);
  const std::optional<int> advance = call.Count("advanceSeconds", -1);
  if (!refuse || !lifetime || !advance) {
    return call.Fail(400);
  }
  if (*lifetime == 0) {
    return call.Fail(400, "\"lifetime\" must be at least 1 second");
  }
  const Json::Value& special = call.body["specialCharacters"];
  if (!special.isNull() && !special.isBool()) {
    return call.Fail(400, "\"specialCharacters\" must be true or false");
  }
  if (*refuse >= 0) {
    world_.RefuseRenewals(*refuse);
  }
  if (*lifetime > 0) {
    world_.SetTicketLifetime(static_cast<uint32_t>(*lifetime));
  }
  if (*advance > 0) {
    world_.AdvanceClock(std::chrono::seconds(*advance));
  }
  if (special.isBool()) {
    world_.SetSpecialTicketCharacters(special.asBool());
  }
  // An absent "expire" reads as false, and the answer then has no "expired" field.
  if (call.body["expire"].asBool()) {
    call.answer["expired"] = world_.ExpireTickets();
  }
  return true;
}

bool DevControl::Captcha(Call& call) {
  if (!call.body["required"].isBool()) {
    return call.Fail(400, "\"required\" must be true or false");
  }
  world_.SetCaptchaRequired(call.body["required"].asBool());
  return true;
}

bool DevControl::AnswerCode(Call& call) {
  // A null or absent code clears the forced code instead of setting one.
  if (call.body["code"].isNull()) {
    world_.ClearForcedCode();
    return true;
  }
  const std::string code = call.Text("code");
  const std::optional<int> n = call.Count("count", 1);
  if (!n || code.empty() || code.size() > 16) {
    return call.Fail(
        400, call.error.empty() ? "\"code\" must be an answer code such as \"003\"" : call.error);
  }
  world_.SetForcedCode(code, *n);
  return true;
}

bool DevControl::UpdatePackage(Call& call, DevUpdate& update) {
  const Json::Value& body = call.body;
  // Sources in order of precedence: "package" as Base64, "packageText" as it stands, then
  // "packageSize" random bytes. With none of them the package stays empty.
  if (body["package"].isString()) {
    if (!decodeBase64(call.Text("package"), update.package)) {
      return call.Fail(400, "\"package\" must be Base64");
    }
  } else if (body["packageText"].isString()) {
    update.package = call.Text("packageText");
  } else if (body["packageSize"].isUInt()) {
    // Checked before resizing, so an oversized request is refused without allocating it.
    if (body["packageSize"].asUInt() > kMaxPackageBytes) {
      return call.Fail(400, "packages are at most 64 MiB");
    }
    // Seeding with the version number makes the same size and number yield the same bytes and MD5
    // every time. Only the low byte of each draw is kept.
    std::mt19937 random(update.versionNumber);
    update.package.resize(body["packageSize"].asUInt());
    for (char& c : update.package) {
      c = static_cast<char>(random() & 0xFF);
    }
  }
  // Covers the decoded and the textual packages.
  if (update.package.size() > kMaxPackageBytes) {
    return call.Fail(400, "packages are at most 64 MiB");
  }
  if (body["truncateAt"].isUInt()) {
    update.truncateAt = body["truncateAt"].asUInt();
  }
  for (const char* flag : {"chunked", "redirect"}) {
    if (!body[flag].isNull() && !body[flag].isBool()) {
      return call.Fail(400, std::string("\"") + flag + "\" must be true or false");
    }
  }
  // Absent flags read as false.
  update.chunked = body["chunked"].asBool();
  update.redirect = body["redirect"].asBool();
  // A given "md5" is published as it stands, without being checked against the bytes.
  update.packageMd5 = body["md5"].isString() ? call.Text("md5") : md5Hex(update.package);
  return true;
}

bool DevControl::Update(Call& call) {
  DevUpdate update;
  const Json::Value& number = call.body["versionNumber"];
  if (!number.isInt()) {
    return call.Fail(400, "\"versionNumber\" must be a number (0 withdraws the update)");
  }
  update.versionNumber = number.asInt();
  update.version = call.Text("version");
  update.description = call.Text("description");
  update.method = call.Text("method");
  update.trigger = call.Text("trigger");
  update.packageType = call.body.isMember("packageType") ? call.Text("packageType") : "Exe";
  if (!UpdatePackage(call, update)) {
    return false;
  }
  // Version 0 gets no name or URL, only its hash and size in the answer.
  if (update.versionNumber != 0) {
    // The default name comes from the number: 12 gives "QuillonSetup-12.bin".
    update.packageName = call.body["packageName"].isString()
                             ? call.Text("packageName")
                             : "QuillonSetup-" + std::to_string(update.versionNumber) + ".bin";
    // At most 100 letters, digits, '.', '_' or '-', so the name stays one path segment of
    // packageUrl.
    const bool safe = !update.packageName.empty() && update.packageName.size() <= 100 &&
                      update.packageName.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                          std::string::npos;
    if (!safe) {
      return call.Fail(400, "\"packageName\" may hold only letters, digits, '.', '_', '-'");
    }
    call.answer["packageUrl"] =
        baseUrl_ + (update.redirect ? "/packages/redirect/" : "/packages/") + update.packageName;
  }
  call.answer["packageMd5"] = update.packageMd5;
  call.answer["size"] = Json::UInt64(update.package.size());
  // Comes after the answer is filled because update is moved away here.
  world_.PublishUpdate(std::move(update));
  return true;
}

bool DevControl::Portrait(Call& call) {
  const std::string profileImage = call.Text("profileImage");
  std::string image;
  // An empty profileImage passes this check; the test further down requires it or an image.
  if (profileImage.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
      std::string::npos) {
    return call.Fail(400, "\"profileImage\" may hold only letters, digits, '.', '_', '-'");
  }
  if (call.body["image"].isString() &&
      (!decodeBase64(call.Text("image"), image) || image.size() > kMaxPortraitBytes)) {
    return call.Fail(400, "\"image\" must be Base64 of at most 4 MiB");
  }
  if (profileImage.empty() && image.empty()) {
    return call.Fail(400, "give \"profileImage\", \"image\" (Base64), or both");
  }
  if (!world_.SetPortrait(call.Text("enterprise"), call.Text("account"), profileImage, image,
                          call.error)) {
    // Any failure from SetPortrait is answered 404 with the reason it left in call.error.
    return call.Fail(404);
  }
  return true;
}

}  // namespace devserver
