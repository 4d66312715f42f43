/*
 * Drives a server started with its proxy, through raw sockets and through httplib. It covers a
 * CONNECT tunnel carrying a push sign-on, Basic credential checks, and refusals for a non-loopback
 * target, an unlistened port and a malformed request line. It also covers a plain request in
 * absolute form. ask writes a request head and reads only the reply head, leaving later bytes on
 * the socket for the caller.
 */
#include "DevServerTestSupport.h"

namespace devserver::testing {
namespace {

// Sends |head| to the proxy and returns its status line's code and the socket.
std::pair<int, int> ask(int proxyPort, const std::string& head) {
  const int fd = connectTcp("127.0.0.1", proxyPort);
  if (fd < 0 || !sendAll(fd, head.data(), head.size())) {
    return {0, fd};
  }
  std::string reply;
  char c = 0;
  // One byte at a time, so nothing past the reply head is consumed; the tunnel test hands this
  // socket to PushPeer.
  while (reply.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) {
    reply += c;
  }
  if (reply.size() < 12) {
    return {0, fd};
  }
  // The code sits at offsets 9 to 11 of "HTTP/1.1 407 ...", hence the 12-byte minimum.
  return {std::stoi(reply.substr(9, 3)), fd};
}

std::string connectHead(int port, const std::string& authorization) {
  // Requests without credentials use HTTP/1.0 and those with credentials use HTTP/1.1, so both of
  // Serve's reply versions occur.
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) +
                     (authorization.empty() ? " HTTP/1.0" : " HTTP/1.1") +
                     "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nProxy-Connection: "
                     "Keep-Alive\r\nPragma: no-cache\r\n";
  if (!authorization.empty()) {
    head += "Proxy-Authorization: Basic " + authorization + "\r\n";
  }
  return head + "\r\n";
}

class DevConnectProxyTest : public DevServerFixture {
 protected:
  // Each test calls StartServer itself with the proxy options it needs; the empty override keeps
  // the fixture's own SetUp from running.
  void SetUp() override {}
};

TEST_F(DevConnectProxyTest, TunnelCarriesThePushSignOn) {
  StartServer({}, /*withProxy=*/true);
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  // Sign-in goes straight to the HTTP port; only the push connection goes through the proxy
  // tunnel.
  auto [status, fd] = ask(server_->ProxyPort(), connectHead(server_->PushPort(), ""));
  ASSERT_EQ(status, 200);
  PushPeer peer(fd);
  EXPECT_EQ(
      peer.SignOn("1001:alice@demo", value["ticketID"].asString(), value["ticket"].asString()),
      0x80);
}

TEST_F(DevConnectProxyTest, CredentialsAreChecked) {
  StartServer({}, true, "proxyuser", "s3cret");
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"none", "", 407},
      {"wrong password", "cHNxhPn6f7MjEkayk41e", 407},  // proxyuser:wrong
      {"right", "cHJveHl1c2VyOnMzY3JldA==", 200},       // proxyuser:s3cret
  };
  for (const Case& c : cases) {
    auto [status, fd] =
        ask(server_->ProxyPort(), connectHead(server_->PushPort(), c.authorization));
    EXPECT_EQ(status, c.status) << c.name;
    close(fd);
  }
}

TEST_F(DevConnectProxyTest, RefusesTargetsBeyondLoopbackAndClosedPorts) {
  StartServer({}, true);
  auto [outside, fd1] =
      ask(server_->ProxyPort(), "CONNECT 192.0.2.1:443 HTTP/1.0\r\nHost: 192.0.2.1\r\n\r\n");
  EXPECT_EQ(outside, 403);
  close(fd1);
  // A port that nothing listens on: the proxy's own listener is closed and reopened as a
  // free port number that is very likely unused.
  int freePort = 0;
  std::string error;
  const int probe = listenTcp("127.0.0.1", freePort, error);
  close(probe);
  // 502 comes from connectTcp failing against a loopback port, after the loopback check has
  // passed.
  auto [unreachable, fd2] = ask(
      server_->ProxyPort(), "CONNECT 127.0.0.1:" + std::to_string(freePort) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(unreachable, 502);
  close(fd2);
  // No spaces in the request line, so Serve answers 400 before any target check.
  auto [garbage, fd3] = ask(server_->ProxyPort(), "HELLO\r\n\r\n");
  EXPECT_EQ(garbage, 400);
  close(fd3);
}

TEST_F(DevConnectProxyTest, ForwardsPlainRequestsInAbsoluteForm) {
  StartServer({}, true);
  httplib::Client client("127.0.0.1", server_->HttpPort());
  // With a proxy set, httplib sends the request line in absolute form, which goes through
  // plainTarget.
  client.set_proxy("127.0.0.1", server_->ProxyPort());
  auto answer = client.Get("/p/Authorize/CheckUpgrade?versionNumber=3");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("<updateVersionNumber>0</updateVersionNumber>"), std::string::npos);
  const Json::Value received = Received();
  // Exactly one request reached the server, so the proxy forwarded it once; the "proxy" list holds
  // the record Serve made for it.
  ASSERT_EQ(received["requests"].size(), 1u);
  EXPECT_EQ(received["requests"][0]["query"]["versionNumber"].asString(), "3");
  EXPECT_GE(received["proxy"].size(), 1u);
}

}  // namespace
}  // namespace devserver::testing
