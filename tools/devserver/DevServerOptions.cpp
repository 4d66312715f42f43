/*
 * Turns the command line into DevServerOptions and holds the help text. parseOptions walks the
 * arguments once, taking each option's value either after "=" or from the next argument. It hands
 * every address to parseEndpoint, which accepts only a dotted IPv4 loopback host and a decimal
 * port up to 65535. A later occurrence of an option overwrites an earlier one. The one check that
 * spans options, that --proxy-auth needs --proxy, runs after the loop, so option order does not
 * matter. Any refusal returns nothing, with the message in the error argument.
 */
#include "DevServerOptions.h"

#include <arpa/inet.h>

namespace devserver {

std::optional<DevEndpoint> parseEndpoint(const std::string& text, std::string& error) {
  // The last colon splits host from port, so "::1:80" yields host "::1", which the IPv4 check
  // below then refuses.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = "\"" + text + "\" is not HOST:PORT";
    return std::nullopt;
  }
  DevEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  // This is the only host name accepted; any other name, such as example.com, fails inet_pton.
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
  // Digits only keeps out signs and spaces, so "-1" is refused. At most five digits keeps stoi
  // within int before the range test. "65536" passes the first two tests and fails the third.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    error = "\"" + port + "\" is not a port number";
    return std::nullopt;
  }
  // Leading zeros are accepted, so "0080" reads as 80.
  endpoint.port = std::stoi(port);
  return endpoint;
}

std::optional<DevServerOptions> parseOptions(const std::vector<std::string>& arguments,
                                             std::string& error) {
  DevServerOptions options;
  // A help request does not stop parsing, so "--help --bogus" is still refused.
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inlineValue;
    if (const size_t equals = name.find('=');
        name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Called only by options that take a value. Without an inline value it consumes the next
    // argument by advancing the loop index, so that argument is not read again as an option. A
    // trailing "--data" sets the error and returns nothing.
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
      // The conditional below picks which endpoint receives the result. For --proxy, emplace makes
      // the optional present and replaces any earlier proxy address.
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
      // Split at the first colon, so the password may itself contain colons and may be empty
      // ("user:"), but the user may not be empty (":pw").
      const size_t colon = text->find(':');
      if (colon == std::string::npos || colon == 0) {
        error = "--proxy-auth: give USER:PASSWORD";
        return std::nullopt;
      }
      // The credentials are only recorded here; the check that a proxy was also given waits until
      // every argument is read.
      options.proxyAuth = true;
      options.proxyUser = text->substr(0, colon);
      options.proxyPassword = text->substr(colon + 1);
    } else if (name == "--data") {
      const std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      // The file is not opened here; main loads it and reports a failure with exit code 2.
      options.dataFile = *text;
    } else {
      // Quotes the argument as typed, including any "=value" part, rather than the split name.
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

namespace {

// A raw string printed verbatim by --help. A program test checks that it names every option and
// every control action, so a new action needs its line here.
constexpr const char* kHelpText = R"(Usage: quillon-devserver [options]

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

Built-in demo: enterprise "demo" with the accounts "alice" (employee 1001) and "bob"
(1002), password "demo123" for both.

Strict like the service: requests without the fields the client sends (_vn, deviceID,
versionNumber, feedID, sou, dev, ...) are answered 400; renewal needs the session cookie
of the sign-in and its device id; the push sign-on wants n1 as 32 upper-case hexadecimal
digits, the identity "%d:%s@%s" exactly (lower-case, trimmed names) and all three bodies
of step 2. A request's header block must arrive within 5 s; service bodies over 1 MiB
are refused unread.

Data file (--data):
  { "ticketLifetime": 600,
    "enterprises": [ { "account": "demo", "name": "演示企业", "terminated": false,
                       "maxSignedIn": 0,
      "users": [ { "account": "alice", "password": "demo123", "employeeID": 1001,
                   "name": "Alice", "fullName": "李爱丽", "portraitFile": "alice.png",
                   "counts": { "newMessages": 2, "replyCountToMe": 1,
                               "remindInfos": { "26": 1, "4": 2 } } } ] } ] }

Control interface: on the web port, loopback peers only; POST bodies are JSON objects,
answers {"ok":true,...} or {"error":"..."} with a 4xx status. Each action with an
example body:

  GET  /_control/received?since=N     requests, push messages and proxy requests
                                       received after N ("last" names the newest);
                                       long texts are cut at 4 KiB, 16 MiB in all
  POST /_control/received/clear       forget them                          {}
  POST /_control/reset                clear every armed fault, raw answer, forced
                                       answer and access-point list         {}
  POST /_control/counts               set a user's counts and push "ChangeRemind"
       {"enterprise":"demo","account":"alice","counts":{"replyCountToMe":5}}
       {"enterprise":"demo","account":"alice","event":"",
        "raw":{"planCount":-1,"remindInfos":[7,{"value":26}]}}
                                       ("raw": the answer's "value" verbatim, null
                                       returns to the counts; "event":"" = no push)
  POST /_control/push                 send a server request (type 3 by default) to a
                                       user's connections, or to all without "account"
       {"enterprise":"demo","account":"alice","event":"RemindMessage","type":3}
  POST /_control/push/drop            close every push connection          {}
  POST /_control/push/refuse-signon   refuse the next N sign-on steps (step 1 or 2)
       {"count":2,"step":2}
  POST /_control/push/ignore          leave the next N client requests unanswered
       {"count":1}
  POST /_control/push/delay           answer the next N client requests late
       {"ms":35000,"count":1}
  POST /_control/push/raw             send bytes as they stand to a user's signed-on
                                       connections (every connection without
                                       "account"), cut at "split" offsets with
                                       "gapMs" (default 100) between the pieces
       {"account":"alice","enterprise":"demo","hex":"53041B0701010200",
        "split":[2,5],"gapMs":200}
  POST /_control/push/listeners       start more access points: "serve" (a full one),
                                       "refuse" (nothing listens), "close" (closes at
                                       once), "silent" (never answers); answers their
                                       "addresses"
       {"modes":["serve","refuse","close","silent"]}
  POST /_control/push/access-points   what sign-in answers give as "nypIPs",
                                       verbatim (null: the access point's own)
       {"nypIPs":"127.0.0.1:1|bad entry|127.0.0.1:18081"}
  POST /_control/fail                 the next requests of a path get that status, or
                                       are held that long first (then answered
                                       normally when no status is given)
       {"path":"/P/Authorize/Login","count":2,"status":503,"stallMs":0}
  POST /_control/answer               the next requests of a path get this raw answer
                                       (a text body as it stands, other JSON as JSON),
                                       cut short after "truncateAt" bytes if given
       {"path":"/P/GlobalInfo/GetRemindGlobalInfo","count":1,"status":200,
        "contentType":"application/json","body":{"success":1,"value":null},
        "truncateAt":10}
  POST /_control/tickets              refuse renewals, expire or age tickets, set the
                                       lifetime, give new tickets URL-special
                                       characters ("+/=&%#;")
       {"refuseRenewals":1,"expire":true,"lifetime":60,"advanceSeconds":30,
        "specialCharacters":true}
  POST /_control/captcha              every plain sign-in must answer a captcha
       {"required":true}
  GET  /_control/captcha?session=ID   the code the session's captcha shows
  POST /_control/answer-code          the next N sign-ins answer that code (count 0:
                                       until cleared; "code": null clears)
       {"code":"003","count":1}
  POST /_control/update               publish an update; versionNumber 0 withdraws it;
                                       package from "package" (Base64), "packageText"
                                       or "packageSize"; "md5" overrides the announced
                                       digest; "truncateAt" cuts the download;
                                       "chunked" sends it without Content-Length;
                                       "redirect" announces an address that redirects
       {"versionNumber":2,"version":"1.0.0.2","description":"...","method":"",
        "trigger":"Immediately","packageType":"Exe","packageSize":100000,
        "packageName":"QuillonSetup-2.bin","chunked":true,"redirect":true}
  POST /_control/portrait             change a user's portrait token and/or image
                                       (Base64; served as "<profileImage>2.jpg")
       {"enterprise":"demo","account":"alice","profileImage":"face_2",
        "image":"/9j/4AAQ..."}

Stop with Ctrl+C or SIGTERM.
)";

}  // namespace

// Returns a copy of the text as a std::string.
std::string helpText() {
  return kHelpText;
}

}  // namespace devserver
