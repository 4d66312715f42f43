// The control interface of the development server (/_control/ on the web port, loopback
// peers only): one method per action, each checking its JSON body and answering
// {"ok":true,...} or {"error":"..."} with a 4xx status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "DevWorld.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

class DevControl {
 public:
  // |baseUrl| ("http://host:port") is the base of the package addresses it hands out.
  DevControl(DevWorld& world, std::string baseUrl);

  // Serves /_control/|action|.
  void Handle(const std::string& action,
              const httplib::Request& request,
              httplib::Response& response);

  // Every action's name ("counts", "push/raw", ...), for the help text's check.
  static std::vector<std::string> ActionNames();

  // The largest update package, and the longest an armed stall or push delay may last.
  static constexpr size_t kMaxPackageBytes = 64 * 1024 * 1024;
  static constexpr int kMaxStallMs = 10 * 60 * 1000;

 private:
  // One control request: its JSON body, the answer being built, and the first error.
  struct Call {
    const httplib::Request& request;
    httplib::Response& response;
    Json::Value body;
    Json::Value answer;
    std::string error;

    std::string Text(const char* key) const;
    // |key| as a whole number from 0 to |max| (|fallback| when absent); nothing with
    // |error| set otherwise.
    std::optional<int> Count(const char* key, int fallback, int max = 1000000);
    // Answers |status| with |message| (or the pending error); returns false.
    bool Fail(int status, const std::string& message = {});
  };
  using Action = bool (DevControl::*)(Call&);

  bool Received(Call& call);
  bool CaptchaCode(Call& call);
  bool ClearReceived(Call& call);
  bool Reset(Call& call);
  bool Counts(Call& call);
  bool Push(Call& call);
  bool PushDrop(Call& call);
  bool PushRefuseSignOn(Call& call);
  bool PushIgnore(Call& call);
  bool PushDelay(Call& call);
  bool PushRaw(Call& call);
  bool PushListeners(Call& call);
  bool PushAccessPoints(Call& call);
  bool Fail(Call& call);
  bool Answer(Call& call);
  bool Tickets(Call& call);
  bool Captcha(Call& call);
  bool AnswerCode(Call& call);
  bool Update(Call& call);
  bool Portrait(Call& call);
  // The package part of an update: bytes from "package", "packageText" or "packageSize".
  bool UpdatePackage(Call& call, DevUpdate& update);

  static const std::map<std::string, Action>& GetActions();
  static const std::map<std::string, Action>& PostActions();

  DevWorld& world_;
  std::string baseUrl_;
};

}  // namespace devserver
