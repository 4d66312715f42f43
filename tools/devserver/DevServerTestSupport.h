// Test helpers: a server on free ports, an HTTP client that keeps the session cookie,
// and a raw push connection speaking the wire protocol.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DevLog.h"
#include "DevServer.h"
#include "DevSocket.h"
#include "KesString.h"
#include "ZimMessage.h"
#include "ZimProtocol.h"
#include "ZimStreamReader.h"

namespace devserver::testing {

// Parses |text| with jsoncpp. A parse error marks the test failed through ADD_FAILURE, but the
// test keeps running and gets whatever value the reader produced.
inline Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text;
  }
  return value;
}

// One browser-like client: keeps the session cookie the server sets.
class DevClient {
 public:
  // Each client talks to the loopback server on |port|. A response that takes longer than 10
  // seconds to read makes the call return an empty result instead of hanging the test.
  explicit DevClient(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(10, 0); }

  // Get and PostForm both send the stored session cookie and then adopt any session cookie the
  // response sets, so a run of calls behaves like one browser.
  httplib::Result Get(const std::string& target) {
    auto result = client_.Get(target, Headers());
    Keep(result);
    return result;
  }

  httplib::Result PostForm(const std::string& target, const httplib::Params& form) {
    auto result = client_.Post(target, Headers(), form);
    Keep(result);
    return result;
  }

  // Unlike Get and PostForm, this sends no cookie and keeps none from the answer, so the call runs
  // outside the stored session.
  httplib::Result PostJson(const std::string& target, const std::string& json) {
    return client_.Post(target, json, "application/json");
  }

  // An empty result fails the test with |target| in the message and yields a null Json::Value.
  Json::Value GetJson(const std::string& target) {
    auto result = Get(target);
    EXPECT_TRUE(result) << target;
    return result ? parseJson(result->body) : Json::Value();
  }

  // Signs in without a captcha (or with |captcha|); returns the answer.
  Json::Value SignIn(const std::string& enterprise,
                     const std::string& account,
                     const std::string& password,
                     const std::string* captcha = nullptr) {
    // The form always carries versionNumber 1 and a fixed deviceID. imgCode is added only when
    // |captcha| is given, so leaving it out exercises the no-captcha path.
    httplib::Params form = {
        {"enterprise", enterprise}, {"account", account}, {"password", password}};
    if (captcha != nullptr) {
      form.emplace("imgCode", *captcha);
    }
    form.emplace("versionNumber", "1");
    form.emplace("deviceID", "{DEVICE-1}");
    auto result = PostForm("/P/Authorize/Login?_vn=1", form);
    EXPECT_TRUE(result);
    // Any status other than 200 fails the test, yet the body is still parsed and returned.
    EXPECT_EQ(result ? result->status : 0, 200);
    return result ? parseJson(result->body) : Json::Value();
  }

  const std::string& Session() const { return session_; }
  void ForgetSession() { session_.clear(); }

 private:
  // No Cookie header is sent at all until a session has been kept. After that the header is the
  // server's session cookie name, "=", and the kept id.
  httplib::Headers Headers() const {
    if (session_.empty()) {
      return {};
    }
    return {{"Cookie", std::string(DevHttpServer::kSessionCookie) + "=" + session_}};
  }

  // Reads only the first Set-Cookie header and adopts it only when it names the session cookie;
  // any other cookie leaves session_ unchanged.
  void Keep(const httplib::Result& result) {
    if (!result || !result->has_header("Set-Cookie")) {
      return;
    }
    const std::string cookie = result->get_header_value("Set-Cookie");
    const std::string prefix = std::string(DevHttpServer::kSessionCookie) + "=";
    if (cookie.rfind(prefix, 0) == 0) {
      // Takes the value up to the first ';': for "<name>=AB12; Path=/" session_ becomes "AB12".
      // Without a ';', find returns npos and substr keeps the rest of the header.
      session_ = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }
  }

  httplib::Client client_;
  std::string session_;
};

// A raw push connection.
class PushPeer {
 public:
  // Takes over |fd|; the destructor closes it.
  explicit PushPeer(int fd) : fd_(fd) {}
  // A failed connect leaves fd_ at -1, which Connected() reports as false.
  PushPeer(const std::string& host, int port) : fd_(connectTcp(host, port)) {}
  ~PushPeer() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // The whole serialized message goes out through sendAll, so false means the peer went away, not
  // that the write was short.
  bool Send(const kes::ZimMessage& message) {
    const kes::KesBuffer bytes = message.Serialize();
    return sendAll(fd_, bytes.GetCharBuffer(), bytes.Size());
  }

  bool SendRaw(const std::string& bytes) { return sendAll(fd_, bytes.data(), bytes.size()); }

  // The next message, or null when none comes within |timeoutMs| or the peer closed.
  std::shared_ptr<kes::ZimMessage> Next(int timeoutMs = 5000) {
    // Messages already decoded by an earlier receive are handed out first; the socket is read only
    // when the queue is empty.
    while (queue_.empty()) {
      pollfd waiting{fd_, POLLIN, 0};
      // The timeout applies to each wait, so a message that arrives in several pieces can take
      // longer than |timeoutMs| in all.
      if (poll(&waiting, 1, timeoutMs) <= 0) {
        return nullptr;
      }
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
      // A recv of 0 (orderly close) or an error marks the connection closed for ClosedByPeer.
      if (got <= 0) {
        closed_ = true;
        return nullptr;
      }
      std::vector<std::shared_ptr<kes::ZimMessage>> messages;
      // reader_ keeps partial bytes between calls, so one receive may complete zero, one or
      // several messages.
      if (!reader_.Append(buffer, static_cast<size_t>(got), messages)) {
        ADD_FAILURE() << "the server sent an invalid stream";
        return nullptr;
      }
      queue_.insert(queue_.end(), messages.begin(), messages.end());
    }
    auto message = queue_.front();
    queue_.erase(queue_.begin());
    return message;
  }

  // Whether the server closes the connection within |timeoutMs|.
  bool ClosedByPeer(int timeoutMs = 5000) {
    // Drains and discards messages until the close shows. A timeout while the connection is still
    // open returns false.
    while (!closed_) {
      if (Next(timeoutMs) == nullptr) {
        return closed_;
      }
    }
    return true;
  }

  // Sends |request| and returns the response to it.
  std::shared_ptr<kes::ZimMessage> Exchange(const kes::ZimMessage& request) {
    // Returns whatever message arrives next; it is not matched against the request's sequence
    // number.
    if (!Send(request)) {
      return nullptr;
    }
    return Next();
  }

  // The bytes of one receive (at most |size|), or "" when none come within |timeoutMs|.
  std::string RecvRaw(int timeoutMs = 5000, size_t size = 4096) {
    // Reads straight from the socket, bypassing reader_ and queue_. A timeout, a close and an
    // error all give an empty string.
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) <= 0) {
      return {};
    }
    std::string bytes(size, '\0');
    const ssize_t got = recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

  // Runs the two-step sign-on; |swapNonces| computes the proof with n1 and n2 swapped.
  uint8_t SignOn(const std::string& identity,
                 const std::string& ticketID,
                 const std::string& ticket,
                 bool swapNonces = false,
                 const std::string& n1 = "0123456789ABCDEF0123456789ABCDEF",
                 const std::string& device = "{DEVICE-1}") {
    // Step one sends the identity header and nonce n1 and expects kZimTypeAccepted. Any other
    // answer type is returned at once, and 0 means no answer came.
    auto first = kes::ZimRequest::Create(kes::kZimTypeSignOnFirst, ++sequence_);
    EXPECT_TRUE(first->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(identity)));
    EXPECT_TRUE(first->AddTextBody(kes::KesString::FromUtf8(n1)));
    auto answer = Exchange(*first);
    if (answer == nullptr) {
      return 0;
    }
    if (answer->Type() != kes::kZimTypeAccepted) {
      return answer->Type();
    }
    // The server's nonce n2 is the first body text of the accepted answer.
    const std::string n2 = answer->GetFirstBodyString().ToUtf8();
    auto second = kes::ZimRequest::Create(kes::kZimTypeSignOnSecond, ++sequence_);
    EXPECT_TRUE(second->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(identity)));
    EXPECT_TRUE(second->AddTextBody(kes::KesString::FromUtf8(device)));
    EXPECT_TRUE(second->AddTextBody(kes::KesString::FromUtf8(ticketID)));
    // The proof is hashTicket over the ticket with both nonces. Swapping them feeds n2 into the
    // second round and n1 into the first, which gives a different digest.
    const std::string proof =
        swapNonces ? hashTicket(ticketID, ticket, n2, n1) : hashTicket(ticketID, ticket, n1, n2);
    EXPECT_TRUE(second->AddTextBody(kes::KesString::FromUtf8(proof)));
    answer = Exchange(*second);
    // Returns the type of the answer to step two, or 0 when none came.
    return answer == nullptr ? 0 : answer->Type();
  }

  // Shares sequence_ with SignOn, so requests built by the test keep counting on after the
  // sign-on's two.
  int64_t NextSequence() { return ++sequence_; }

 private:
  int fd_;
  kes::ZimStreamReader reader_;
  std::vector<std::shared_ptr<kes::ZimMessage>> queue_;
  int64_t sequence_ = 0;
  bool closed_ = false;
};

// A server on free ports with the demo accounts, or with |dataJson|.
class DevServerFixture : public ::testing::Test {
 protected:
  // Each test starts with the demo directory. A test that needs other data or a proxy calls
  // StartServer again.
  void SetUp() override { StartServer(); }

  void StartServer(const std::string& dataJson = {},
                   bool withProxy = false,
                   const std::string& proxyUser = {},
                   const std::string& proxyPassword = {}) {
    // Server logging stays quiet unless DEVSERVER_TEST_LOG is set in the environment.
    setLogQuiet(std::getenv("DEVSERVER_TEST_LOG") == nullptr);
    DevDirectory directory = demoDirectory();
    if (!dataJson.empty()) {
      std::string error;
      auto parsed = parseDirectory(dataJson, ".", error);
      // A failing ASSERT returns only from StartServer, not from the test that called it.
      ASSERT_TRUE(parsed) << error;
      directory = *parsed;
    }
    DevServerOptions options;
    // Port 0 lets the system pick free ports; the started server reports the web port through
    // HttpPort.
    options.http.port = 0;
    options.push.port = 0;
    if (withProxy) {
      options.proxy = DevEndpoint{"127.0.0.1", 0};
      // Proxy authentication is switched on only when a user name is given.
      options.proxyAuth = !proxyUser.empty();
      options.proxyUser = proxyUser;
      options.proxyPassword = proxyPassword;
    }
    // The previous server is destroyed before the new one is built, so two servers never run side
    // by side.
    server_.reset();
    server_ = std::make_unique<DevServer>(std::move(directory), options);
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }

  // Each call makes a fresh client with no session cookie.
  DevClient Client() { return DevClient(server_->HttpPort()); }

  // Posts a control action and returns the status.
  int Control(const std::string& action, const std::string& json, Json::Value* answer = nullptr) {
    // Uses its own cookie-less client. Returns the HTTP status, or 0 when no response came, and
    // parses the body into |answer| only when asked.
    httplib::Client client("127.0.0.1", server_->HttpPort());
    auto result = client.Post("/_control/" + action, json, "application/json");
    EXPECT_TRUE(result) << action;
    if (!result) {
      return 0;
    }
    if (answer != nullptr) {
      *answer = parseJson(result->body);
    }
    return result->status;
  }

  // Returns the journal entries whose sequence number is above |since|; 0 returns every entry
  // still kept.
  Json::Value Received(uint64_t since = 0) {
    httplib::Client client("127.0.0.1", server_->HttpPort());
    auto result = client.Get("/_control/received?since=" + std::to_string(since));
    EXPECT_TRUE(result);
    return result ? parseJson(result->body) : Json::Value();
  }

  // Whether a push journal entry with |note| shows up. The access point writes the
  // journal on its own thread, so the condition is polled for a while.
  bool PushJournalShows(const std::string& note) {
    // Up to 400 tries with 5 ms sleeps, so at least two seconds of waiting before giving up.
    for (int attempt = 0; attempt < 400; ++attempt) {
      const Json::Value journal = Received();
      for (const Json::Value& entry : journal["push"]) {
        if (entry["note"].asString() == note) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<DevServer> server_;
};

}  // namespace devserver::testing
