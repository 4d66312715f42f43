// The push client against small in-test peers: a push server and an HTTP proxy that
// speak the wire protocol byte by byte.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "KesTickSource.h"
#include "ZimClient.h"
#include "ZimClientTestSupport.h"
#include "ZimProtocol.h"

namespace kes::test {
namespace {

// Each test gets the fixture's owner thread and log; a TestPeer stands in for the push server or
// proxy, and these helpers cover the common steps of connecting and answering one request.
class ZimClientTest : public ZimClientFixture {
 protected:
  // A client connected directly to |peer|, with the peer's side accepted.
  std::shared_ptr<ZimClient> Connected(TestPeer& peer) {
    auto client = NewClient();
    // The connect is started before the peer accepts, so the client's connection is pending when
    // Accept runs; resultOf is read only after that, and ConnectAsync's 1 means connected.
    auto connected = Connect(client, u"127.0.0.1", peer.Port());
    EXPECT_TRUE(peer.Accept());
    EXPECT_EQ(resultOf(connected), 1);
    return client;
  }

  // Answers the next request the peer reads with "accepted".
  void Answer(TestPeer& peer) {
    auto request = peer.Next();
    ASSERT_NE(request, nullptr);
    // Built from the request it answers, so the response carries the request's message key, the
    // key RequestAsync matches responses by.
    auto response = ZimResponse::Create(kZimTypeAccepted, *request);
    ASSERT_TRUE(peer.Send(*response));
  }
};

TEST_F(ZimClientTest, ConnectFailuresReturnZeroLogAndReleaseTheSendThread) {
  // A port nobody listens on: bound and closed again.
  int closedPort;
  {
    // The peer binds a port and is destroyed at the end of the block, so the saved port no longer
    // has a listener and the connect there is refused.
    TestPeer gone;
    closedPort = gone.Port();
  }
  // Each case pairs a failing host and port with the log text it must leave; the texts are checked
  // again after the loop against the whole log.
  struct Case {
    const char16_t* host;
    int port;
    const char* logged;
  } cases[] = {
      {u"127.0.0.1", closedPort, "Connect Error: 111, Host: 127.0.0.1, Port: "},
      {u"localhost", 80, "Connect Error: Host Is Not a Dotted IPv4 Address, Host: localhost"},
      {u"127.0.0.1", 70000, "Connect Error: 22, Host: 127.0.0.1, Port: 70000"},
  };
  // Every failed connect must return 0, leave the client unconnected and stop the send thread
  // again, which SendThreadKey shows as 0.
  for (const Case& c : cases) {
    auto client = NewClient();
    auto connected = Connect(client, c.host, c.port);
    EXPECT_EQ(resultOf(connected), 0) << c.logged;
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->SendThreadKey(), 0);
    // The client refuses to serve a second connection.
    auto again = Connect(client, c.host, c.port);
    // The second ConnectAsync on the same client also returns 0, because one client serves only
    // one connection attempt.
    EXPECT_EQ(resultOf(again), 0);
  }
  const std::string log = LogText();
  for (const Case& c : cases) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
  }
  // Log entries are headed by the function that logged them, here ConnectAsync.
  EXPECT_NE(log.find("[ ZimClient::ConnectAsync @"), std::string::npos);
}

// The task runs on a Worker thread, not the owner thread, so ConnectAsync returns 0 before
// starting any send thread.
TEST_F(ZimClientTest, ConnectOutsideTheOwnerThreadFailsAtOnce) {
  auto client = NewClient();
  Worker other;
  auto connected = startTask(
      other.key(), [client](KesTask& task) { return client->ConnectAsync(task, u"127.0.0.1", 1); });
  EXPECT_EQ(resultOf(connected), 0);
  EXPECT_EQ(client->SendThreadKey(), 0);
}

TEST_F(ZimClientTest, RequestIsAnsweredAndAnotherTimesOutAfterThirtySeconds) {
  // From here the clock moves only when the test advances it, so the 30 s time-out can be crossed
  // without waiting.
  tickSource::useManualTicks(1000000);
  TestPeer peer;
  auto client = Connected(peer);

  std::shared_ptr<ZimResponse> response;
  auto answered = Request(client, kZimTypeKeepAlive, &response);
  auto request = peer.Next();
  ASSERT_NE(request, nullptr);
  // A fresh client numbers requests from 1, and a request without a name header has the key "_"
  // plus its sequence, so the first is "_1".
  EXPECT_EQ(request->GetKey().ToUtf8(), "_1");
  ASSERT_TRUE(peer.Send(*ZimResponse::Create(kZimTypeAccepted, *request)));
  ASSERT_EQ(resultOf(answered), 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Type(), kZimTypeAccepted);
  EXPECT_EQ(response->GetKey().ToUtf8(), "_1");

  auto unanswered = Request(client, kZimTypeKeepAlive);
  auto second = peer.Next();
  ASSERT_NE(second, nullptr);
  // Waiting until the second request is registered before moving the clock makes sure its deadline
  // was taken from the clock before the advance.
  ASSERT_TRUE(waitUntil([&] { return Waiting(client) == 1; }));
  // Time-outs end only once their deadline lies behind the clock.
  tickSource::advanceTicks(kZimRequestTimeoutMs);
  settle(Owner());
  EXPECT_FALSE(isReady(unanswered));
  // With the deadline at start + 30000, advancing by exactly 30000 puts the clock on the deadline,
  // which does not yet count as expired; one more tick puts it behind, and the request returns 1.
  tickSource::advanceTicks(1);
  EXPECT_EQ(resultOf(unanswered), 1);

  // The late response finds nobody waiting; it is dropped, not kept.
  ASSERT_TRUE(peer.Send(*ZimResponse::Create(kZimTypeAccepted, *second)));
  // A response to a request of sequence 3, so its key is "_3", the key the third request below
  // will get; like the late "_2", nobody waits for it when it is handled.
  ASSERT_TRUE(peer.Send(*ZimResponse::Create(kZimTypeAccepted, *ZimRequest::Create(0x34, 3))));
  auto third = Request(client, kZimTypeKeepAlive);
  Answer(peer);
  EXPECT_EQ(resultOf(third), 0);
  // A stored count of 0 shows that neither response without a waiter was kept for a later
  // requester.
  EXPECT_EQ(runOn(Owner(), [&] { return client->StoredResponseCountForTesting(); }), 0u);

  const std::string log = LogText();
  EXPECT_NE(log.find("Info ( "), std::string::npos);
  EXPECT_NE(log.find("[ ZimClient::RequestAsync @"), std::string::npos);
  EXPECT_NE(log.find("[ Send ] ZimRequest 0x34 < _1 >\r\nH: 0x01 | L: 1"), std::string::npos);
  EXPECT_NE(log.find("[ Receive ] ZimResponse 0x80 < _1 >\r\nH: 0x01 | L: 1"), std::string::npos);
  EXPECT_NE(log.find("[ TimeOut ] ZimRequest 0x34 < _2 >"), std::string::npos);
  EXPECT_NE(log.find("Invalid Response of Key: _2, Maybe Timeout"), std::string::npos);
  EXPECT_NE(log.find("[ ZimClient::DoReceiveMessages @"), std::string::npos);
}

TEST_F(ZimClientTest, ResponseArrivingBeforeTheRequesterWaitsIsReturnedAtOnce) {
  TestPeer peer;
  auto client = Connected(peer);
  Gate gate;
  // The hook holds the send thread after the request's bytes went out, so the requesting task
  // cannot return to the owner thread and start waiting.
  client->SetAfterSendHookForTesting([&] { gate.Wait(); });

  std::shared_ptr<ZimResponse> response;
  auto request = Request(client, kZimTypeKeepAlive, &response);
  // Once the send thread is inside the hook, the request is on the wire and the peer can read and
  // answer it.
  gate.WaitEntered();
  Answer(peer);
  // The response is stored while the requester is still on the send thread.
  ASSERT_TRUE(waitUntil([&] {
    // The count is read on the owner thread, the only thread that touches the response map.
    return runOn(Owner(), [&] { return client->StoredResponseCountForTesting(); }) == 1;
  }));
  gate.Open();
  // Nobody would wake a waiter: success means it did not wait.
  EXPECT_EQ(resultOf(request), 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetKey().ToUtf8(), "_1");
  // Taking the stored response removes it from the map.
  EXPECT_EQ(runOn(Owner(), [&] { return client->StoredResponseCountForTesting(); }), 0u);
}

TEST_F(ZimClientTest, PeerClosingFailsEveryWaiterAtOnce) {
  TestPeer peer;
  auto client = Connected(peer);
  auto first = Request(client, kZimTypeKeepAlive);
  auto second = Request(client, kZimTypeSignOff);
  std::shared_ptr<ZimRequest> passive;
  // A passive waiter as well, so the close must end both streams.
  auto waiter = startTask(Owner(), [client, &passive](KesTask& task) {
    return client->WaitRequestAsync(task, passive);
  });
  ASSERT_NE(peer.Next(), nullptr);
  ASSERT_NE(peer.Next(), nullptr);
  // Waiting counts only the two requests; the passive waiter is not part of it.
  ASSERT_TRUE(waitUntil([&] { return Waiting(client) == 2; }));
  peer.Close();
  // The clock is the real one: without the closed handler these would take 30 s or never end.
  EXPECT_EQ(resultOf(first), 1);
  EXPECT_EQ(resultOf(second), 1);
  EXPECT_EQ(resultOf(waiter), 1);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(Waiting(client), 0u);
  // A request after the end fails without sending.
  EXPECT_EQ(resultOf(Request(client, kZimTypeKeepAlive)), 1);
}

TEST_F(ZimClientTest, InvalidStreamIsFatalForTheConnection) {
  TestPeer peer;
  auto client = Connected(peer);
  auto request = Request(client, kZimTypeKeepAlive);
  ASSERT_NE(peer.Next(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return Waiting(client) == 1; }));
  // Bytes that do not parse as a push message make the stream invalid, which ends the connection
  // and fails the waiting request.
  ASSERT_TRUE(peer.SendRaw(std::string("HTTP/1.1 200 OK\r\n\r\n")));
  EXPECT_EQ(resultOf(request), 1);
  EXPECT_TRUE(client->IsClosed());
  // Later bytes, even valid ones, are dropped.
  ASSERT_TRUE(peer.Send(*ZimResponse::Create(kZimTypeAccepted, *ZimRequest::Create(0x34, 1))));
  std::shared_ptr<ZimRequest> passive;
  auto waiter = startTask(Owner(), [client, &passive](KesTask& task) {
    return client->WaitRequestAsync(task, passive);
  });
  EXPECT_EQ(resultOf(waiter), 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("Error ( "), std::string::npos);
  EXPECT_NE(log.find("[ ZimClient::DoReceiveInvalidStream @"), std::string::npos);
  EXPECT_NE(log.find("Fatal Error of Invalid Stream Received"), std::string::npos);
}

TEST_F(ZimClientTest, ServerRequestsQueueForThePassiveStreamInOrder) {
  TestPeer peer;
  auto client = Connected(peer);
  // Two arrive before anyone waits, in one piece; they are handed out at once, in order.
  auto notification = ZimRequest::Create(kZimTypeNotification, 7);
  ASSERT_TRUE(notification->AddTextHeader(kZimKeyName, u"srv"));
  ASSERT_TRUE(notification->AddTextHeader(kZimKeyEvent, u"ChangeRemind"));
  auto other = ZimRequest::Create(0x40, 8);
  const KesBuffer a = notification->Serialize();
  const KesBuffer b = other->Serialize();
  // Both messages go out in one write, so the receiving side has to split them from a single read
  // and queue them in arrival order.
  ASSERT_TRUE(peer.SendRaw(std::string(a.GetCharBuffer(), a.Size()) +
                           std::string(b.GetCharBuffer(), b.Size())));

  // The tasks write into these slots by reference, so the vector must outlive them, as it does
  // until the end of the test.
  std::vector<std::shared_ptr<ZimRequest>> taken(3);
  auto takeOne = [&](size_t index) {
    return startTask(Owner(), [client, &taken, index](KesTask& task) {
      return client->WaitRequestAsync(task, taken[index]);
    });
  };
  auto first = takeOne(0);
  EXPECT_EQ(resultOf(first), 0);
  auto second = takeOne(1);
  EXPECT_EQ(resultOf(second), 0);
  ASSERT_NE(taken[0], nullptr);
  ASSERT_NE(taken[1], nullptr);
  // The key joins the name header "srv" and sequence 7 as "srv_7"; with no name header the key is
  // "_9" below.
  EXPECT_EQ(taken[0]->GetKey().ToUtf8(), "srv_7");
  EXPECT_EQ(taken[0]->FindHeaderString(kZimKeyEvent).ToUtf8(), "ChangeRemind");
  EXPECT_EQ(taken[1]->Type(), 0x40);

  // A waiter is woken by the next arrival.
  auto third = takeOne(2);
  settle(Owner());
  // After settling the owner thread the third waiter is still not done, because the queue is empty
  // and it waits without limit.
  EXPECT_FALSE(isReady(third));
  ASSERT_TRUE(peer.Send(*ZimRequest::Create(kZimTypeNotification, 9)));
  EXPECT_EQ(resultOf(third), 0);
  ASSERT_NE(taken[2], nullptr);
  EXPECT_EQ(taken[2]->GetKey().ToUtf8(), "_9");

  // The answer carries the request's name and sequence headers.
  auto answered = startTask(Owner(), [client, &taken](KesTask& task) {
    return client->SendResponseAsync(task, ZimResponse::Create(kZimTypeAccepted, *taken[0]));
  });
  // SendResponseAsync reports success with 1, unlike RequestAsync and WaitRequestAsync, which use
  // 0.
  EXPECT_EQ(resultOf(answered), 1);
  auto answer = peer.Next();
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->IsResponse());
  EXPECT_EQ(answer->GetKey().ToUtf8(), "srv_7");

  const std::string log = LogText();
  EXPECT_NE(log.find("[ Passive ] ZimRequest 0x03 < srv_7 >"), std::string::npos);
  EXPECT_NE(log.find("[ Passive Rsp ] ZimResponse 0x80 < srv_7 >"), std::string::npos);
}

TEST_F(ZimClientTest, CloseSocketIsSafeTwiceAndEndsEverything) {
  TestPeer peer;
  auto client = Connected(peer);
  const int sendKey = client->SendThreadKey();
  EXPECT_NE(sendKey, 0);
  // Both calls run on the owner thread; the second finds nothing left to close.
  runOn(Owner(), [&] { client->CloseSocket(); });
  runOn(Owner(), [&] { client->CloseSocket(); });
  EXPECT_TRUE(peer.ClosedByClient());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->SendThreadKey(), 0);

  // After the close a request returns 1 and a response send returns 0, each the failure value of
  // its own convention.
  EXPECT_EQ(resultOf(Request(client, kZimTypeKeepAlive)), 1);
  auto response = startTask(Owner(), [client](KesTask& task) {
    return client->SendResponseAsync(task,
                                     ZimResponse::Create(kZimTypeAccepted, *client->NewRequest(3)));
  });
  EXPECT_EQ(resultOf(response), 0);

  const std::string log = LogText();
  const std::string closing =
      "Closing Socket of ( " + std::to_string(client->ClientNumber()) + " )";
  const size_t at = log.find(closing);
  EXPECT_NE(at, std::string::npos);
  // Searching again from just past the first hit finds nothing, so the closing line was logged
  // once although CloseSocket ran twice.
  EXPECT_EQ(log.find(closing, at + 1), std::string::npos);
  EXPECT_NE(log.find("[ ZimClient::CloseSocket @"), std::string::npos);
}

TEST_F(ZimClientTest, CloseSocketFailsTheWaitersOfOtherTasksAtOnce) {
  TestPeer peer;
  auto client = Connected(peer);
  auto request = Request(client, kZimTypeKeepAlive);
  std::shared_ptr<ZimRequest> passive;
  auto waiter = startTask(Owner(), [client, &passive](KesTask& task) {
    return client->WaitRequestAsync(task, passive);
  });
  ASSERT_NE(peer.Next(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return Waiting(client) == 1; }));
  runOn(Owner(), [&] { client->CloseSocket(); });
  // Both tasks are ready as soon as CloseSocket returns, so the close fails waiters itself instead
  // of leaving them to a later event or the time-out.
  EXPECT_TRUE(isReady(request));
  EXPECT_TRUE(isReady(waiter));
  EXPECT_EQ(resultOf(request), 1);
  EXPECT_EQ(resultOf(waiter), 1);
}

TEST_F(ZimClientTest, ClientNumbersGrowAndRequestsCountFromOne) {
  auto a = NewClient();
  auto b = NewClient();
  // Client numbers are consecutive across clients, while each client keeps its own request
  // sequence starting at 1.
  EXPECT_EQ(b->ClientNumber(), a->ClientNumber() + 1);
  EXPECT_EQ(a->NewRequest(kZimTypeKeepAlive)->SequenceHeader()->GetInt64(), 1);
  EXPECT_EQ(a->NewRequest(kZimTypeKeepAlive)->SequenceHeader()->GetInt64(), 2);
  EXPECT_EQ(b->NewRequest(kZimTypeKeepAlive)->SequenceHeader()->GetInt64(), 1);
  EXPECT_EQ(a->OwnerThreadKey(), Owner());
}

// The proxy path against an in-test proxy that checks the CONNECT request byte by byte
// and answers with a scripted reply; after a 200 it plays the push server itself.
class ZimClientProxyTest : public ZimClientTest {};

TEST_F(ZimClientProxyTest, IllegalProxyAddressesAreRefusedWithoutConnecting) {
  TestPeer proxy;
  const std::string port = std::to_string(proxy.Port());
  // A host without a port, a port followed by a non-digit, and an empty port; each is refused
  // before any connect.
  const std::string addresses[] = {"127.0.0.1", "127.0.0.1:" + port + "x", "127.0.0.1:"};
  for (const std::string& address : addresses) {
    KesString text(address.c_str(), KesStringEncodingUTF8);
    auto client = NewClient(text);
    auto connected = Connect(client, u"127.0.0.1", 4567);
    EXPECT_EQ(resultOf(connected), 0) << address;
  }
  // The proxy never sees a connection, which shows the address was refused before connecting.
  EXPECT_FALSE(proxy.HasPendingConnection());
  const std::string log = LogText();
  for (const std::string& address : addresses) {
    EXPECT_NE(log.find("Error ( "), std::string::npos);
    // The "\r\n" right after the address shows the whole address was logged as given.
    EXPECT_NE(log.find("Illegal Proxy Server: " + address + "\r\n"), std::string::npos) << address;
  }
}

TEST_F(ZimClientProxyTest, ProxyNamedByAHostNameIsTriedAndFails) {
  TestPeer proxy;
  auto client = NewClient(KesString::FormatString(u"proxy.example:%d", proxy.Port()));
  EXPECT_EQ(resultOf(Connect(client, u"127.0.0.1", 4567)), 0);
  // A host name is not refused as illegal but tried, and the connect fails with a system error
  // without reaching the listening proxy, as no name resolution is done.
  EXPECT_FALSE(proxy.HasPendingConnection());
  const std::string log = LogText();
  EXPECT_EQ(log.find("Illegal Proxy Server"), std::string::npos);
  const std::regex line(
      "Warn \\( \\d+ \\) -> \\[ ZimClient::ConnectAsync @ \\d+ \\]\r\n"
      "Socket of \\( \\d+ \\) Connect Proxy Error: \\d+, Host: proxy\\.example, "
      "Port: " +
      std::to_string(proxy.Port()));
  EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST_F(ZimClientProxyTest, ProxyThatRefusesTheConnectionFailsIt) {
  int closedPort;
  {
    TestPeer gone;
    closedPort = gone.Port();
  }
  auto client = NewClient(KesString::FormatString(u"127.0.0.1:%d", closedPort));
  EXPECT_EQ(resultOf(Connect(client, u"127.0.0.1", 4567)), 0);
  // A refused proxy connect also stops the send thread.
  EXPECT_EQ(client->SendThreadKey(), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("Warn ( "), std::string::npos);
  EXPECT_NE(
      log.find("Connect Proxy Error: 111, Host: 127.0.0.1, Port: " + std::to_string(closedPort)),
      std::string::npos);
}

TEST_F(ZimClientProxyTest, ConnectRequestIsExactAndOnlyStatus200Succeeds) {
  // Without a user the CONNECT uses HTTP/1.0 and no authorization; with a user it uses HTTP/1.1
  // and a Basic Proxy-Authorization header. An empty expected text leaves the request unchecked.
  struct Case {
    const char16_t* user;
    const char16_t* password;
    std::string expected;
    std::string reply;
    int result;
  } cases[] = {
      {u"", u"",
       "CONNECT 127.0.0.1:4567 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
       "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n",
       "HTTP/1.0 200 whatever\r\n\r\n", 1},
      {u"user", u"p@ss",
       "CONNECT 127.0.0.1:4567 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
       "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
       "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n", 1},
      {u"user", u"wrong", "", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0},
      {u"", u"", "", "HTTP/1.1 2000\r\n\r\n", 1},  // the first 12 characters decide
      {u"", u"", "", "HTTP/1.1 403 Forbidden\r\n\r\n", 0},
      {u"", u"", "", "HTTP/1.1 200", 0},  // closed before the end of the headers
      {u"", u"", "", std::string(kZimMaxProxyReply + 10, 'x'), 0},  // headers never end
  };
  for (const Case& c : cases) {
    // Failures are labelled with the first 40 characters of the reply, enough to tell the cases
    // apart.
    SCOPED_TRACE(c.reply.substr(0, 40));
    TestPeer proxy;
    auto client =
        NewClient(KesString::FormatString(u"127.0.0.1:%d", proxy.Port()), c.user, c.password);
    auto connected = Connect(client, u"127.0.0.1", 4567);
    ASSERT_TRUE(proxy.Accept());
    const std::string request = proxy.ReadUntil("\r\n\r\n");
    if (!c.expected.empty()) {
      EXPECT_EQ(request, c.expected);
    }
    // Sent in two pieces, so the end of the headers may straddle them.
    const size_t half = c.reply.size() / 2 + 1;
    ASSERT_TRUE(proxy.SendRaw(c.reply.substr(0, half)));
    // A short reply that never ends its headers is followed by a close, so the client sees the
    // stream end instead of waiting.
    if (c.reply.find("\r\n\r\n") == std::string::npos && c.reply.size() < 100) {
      proxy.Close();
    } else {
      // The client may give up and close before the rest of an endless reply is sent.
      proxy.SendRaw(c.reply.substr(half));
    }
    EXPECT_EQ(resultOf(connected), c.result);
    if (c.result == 0) {
      // Every failure closes the socket (seen where the proxy still listens and has
      // nothing unread at the client).
      if (c.reply.find("\r\n\r\n") != std::string::npos) {
        EXPECT_TRUE(proxy.ClosedByClient());
      }
      EXPECT_EQ(client->SendThreadKey(), 0);
    }
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Connect Proxy Success, Host: 127.0.0.1, Port: "), std::string::npos);
  EXPECT_NE(log.find("Proxy Refused the Tunnel: HTTP/1.1 407 Proxy Authentication Required"),
            std::string::npos);
  EXPECT_NE(log.find("Proxy Reply Without End of Headers"), std::string::npos);
}

TEST_F(ZimClientProxyTest, TunnelCarriesThePushStreamIncludingBytesBehindTheReply) {
  TestPeer proxy;
  auto client = NewClient(KesString::FormatString(u"127.0.0.1:%d", proxy.Port()));
  auto connected = Connect(client, u"127.0.0.1", 4567);
  ASSERT_TRUE(proxy.Accept());
  ASSERT_FALSE(proxy.ReadUntil("\r\n\r\n").empty());
  // A server request right behind the reply, in the same piece.
  const KesBuffer early = ZimRequest::Create(kZimTypeNotification, 5)->Serialize();
  // The server request travels in the same write as the 200 reply, so the client has read it along
  // with the headers and must pass it on to the receiving side.
  ASSERT_TRUE(
      proxy.SendRaw("HTTP/1.1 200 OK\r\n\r\n" + std::string(early.GetCharBuffer(), early.Size())));
  ASSERT_EQ(resultOf(connected), 1);

  std::shared_ptr<ZimRequest> passive;
  auto waiter = startTask(Owner(), [client, &passive](KesTask& task) {
    return client->WaitRequestAsync(task, passive);
  });
  // The passive request comes from the bytes read behind the reply, not from a later read.
  EXPECT_EQ(resultOf(waiter), 0);
  ASSERT_NE(passive, nullptr);
  EXPECT_EQ(passive->GetKey().ToUtf8(), "_5");

  auto request = Request(client, kZimTypeKeepAlive);
  // After the 200 the proxy plays the push server, so Answer reads the keep-alive that came
  // through the tunnel.
  Answer(proxy);
  EXPECT_EQ(resultOf(request), 0);
}

TEST_F(ZimClientProxyTest, CloseSocketAbortsAProxyDialogueInProgress) {
  TestPeer proxy;
  auto client = NewClient(KesString::FormatString(u"127.0.0.1:%d", proxy.Port()));
  auto connected = Connect(client, u"127.0.0.1", 4567);
  ASSERT_TRUE(proxy.Accept());
  ASSERT_FALSE(proxy.ReadUntil("\r\n\r\n").empty());
  // The proxy never answers; closing must not wait for it.
  runOn(Owner(), [&] { client->CloseSocket(); });
  EXPECT_EQ(resultOf(connected), 0);
  EXPECT_TRUE(proxy.ClosedByClient());
  EXPECT_EQ(client->SendThreadKey(), 0);
}

}  // namespace
}  // namespace kes::test
