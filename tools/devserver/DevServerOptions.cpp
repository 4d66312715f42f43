#include "DevServerOptions.h"

#include <arpa/inet.h>

namespace devserver {

std::optional<DevEndpoint> parseEndpoint(const std::string& text, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = "\"" + text + "\" is not HOST:PORT";
    return std::nullopt;
  }
  DevEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  if (endpoint.host == "localhost") {
    endpoint.host = "127.0.0.1";
  }
  in_addr address{};
  if (inet_pton(AF_INET, endpoint.host.c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127) {
    error = "\"" + endpoint.host + "\" is not a loopback address (127.x.x.x): the server " +
            "serves this machine only";
    return std::nullopt;
  }
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    error = "\"" + port + "\" is not a port number";
    return std::nullopt;
  }
  endpoint.port = std::stoi(port);
  return endpoint;
}

std::optional<DevServerOptions> parseOptions(const std::vector<std::string>& arguments,
                                             std::string& error) {
  DevServerOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inlineValue;
    if (const size_t equals = name.find('=');
        name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 >= arguments.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      return arguments[++i];
    };
    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--http" || name == "--push" || name == "--proxy") {
      const std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      const std::optional<DevEndpoint> endpoint = parseEndpoint(*text, error);
      if (!endpoint) {
        error = name + ": " + error;
        return std::nullopt;
      }
      (name == "--http"   ? options.http
       : name == "--push" ? options.push
                          : options.proxy.emplace()) = *endpoint;
    } else if (name == "--proxy-auth") {
      const std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      const size_t colon = text->find(':');
      if (colon == std::string::npos || colon == 0) {
        error = "--proxy-auth: give USER:PASSWORD";
        return std::nullopt;
      }
      options.proxyAuth = true;
      options.proxyUser = text->substr(0, colon);
      options.proxyPassword = text->substr(colon + 1);
    } else if (name == "--data") {
      const std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      options.dataFile = *text;
    } else {
      error = "unknown option \"" + arguments[i] + "\" (see --help)";
      return std::nullopt;
    }
  }
  if (options.proxyAuth && !options.proxy) {
    error = "--proxy-auth needs --proxy";
    return std::nullopt;
  }
  return options;
}

std::string helpText() {
  return R"(Usage: quillon-devserver [options]

A stand-in for the collaboration service on this machine: the web server (sign-in,
captcha, portraits, ticket renewal, log-off, reminder counts, single sign-on, update
query and packages) and the push access point, for development, tests and demos.

Options:
  --http HOST:PORT        web server address (default 127.0.0.1:18080)
  --push HOST:PORT        push access point (default 127.0.0.1:18081); sign-in answers
                          name it in "nypIPs"
  --proxy HOST:PORT       also run an HTTP proxy (CONNECT tunnels and plain requests)
                          to loopback targets; off by default
  --proxy-auth USER:PASSWORD
                          the proxy asks for these Basic credentials and answers 407
                          without them
  --data FILE             accounts from a JSON file instead of the built-in demo
  --quiet                 no log lines
  -h, --help              this text

Addresses must be loopback (127.x.x.x; "localhost" means 127.0.0.1). Port 0 picks a free
port; the line "listening http=... push=... proxy=..." on standard output names them.

Built-in demo: enterprise "demo" with the accounts "alice" and "bob", password
"demo123" for both.

Data file (--data):
  { "ticketLifetime": 600,
    "enterprises": [ { "account": "demo", "name": "演示企业", "terminated": false,
                       "maxSignedIn": 0,
      "users": [ { "account": "alice", "password": "demo123", "employeeID": 1001,
                   "name": "Alice", "fullName": "李爱丽", "portraitFile": "alice.png",
                   "counts": { "newMessages": 2, "replyCountToMe": 1,
                               "remindInfos": { "26": 1, "4": 2 } } } ] } ] }

Control interface (loopback only; POST bodies are JSON objects):
  GET  /_control/received?since=N     requests and push messages received after N
  POST /_control/received/clear       forget them
  POST /_control/counts               {"enterprise","account","counts":{...},
                                       "event":"ChangeRemind"} set counts and notify
                                       ("event": "" sets without notifying)
  POST /_control/push                 {"enterprise","account","event","type"} send a
                                       server request (type 3 by default) to a user's
                                       connections, or to all without "account"
  POST /_control/push/drop            close every push connection
  POST /_control/push/refuse-signon   {"count":N} refuse the next N sign-on proofs
  POST /_control/push/ignore          {"count":N} leave the next N client requests
                                       unanswered
  POST /_control/fail                 {"path","count","status","stallMs"} the next
                                       requests of a path get that status, or are held
                                       that long first (without a status they are then
                                       answered normally)
  POST /_control/tickets              {"refuseRenewals":N, "expire":true,
                                       "lifetime":S, "advanceSeconds":S}
  POST /_control/captcha              {"required":true|false} every plain sign-in
                                       must answer a captcha
  GET  /_control/captcha?session=ID   the code the session's captcha shows
  POST /_control/answer-code          {"code":"003","count":N} the next N sign-ins
                                       answer that code (count 0: until cleared;
                                       "code": null clears)
  POST /_control/update               {"versionNumber","version","description",
                                       "method","trigger","packageType","package"
                                       (Base64) | "packageText" | "packageSize",
                                       "md5","packageName","truncateAt"} publish an
                                       update; versionNumber 0 withdraws it
  POST /_control/reset                clear every armed fault and forced answer

Stop with Ctrl+C or SIGTERM.
)";
}

}  // namespace devserver
