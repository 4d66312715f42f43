/*
 * Tests the push access point end to end over real sockets. The fixture signs users in over HTTP
 * to get live tickets, opens PushPeer connections to the push port, and drives the two-step
 * sign-on, keep-alive, sign-off and notifications. Control calls steer the server: refusals,
 * delays, ignored requests, raw bytes, extra listeners and access point lists. The tests check the
 * answer types and bytes on the wire and what the push journal records. One test checks hashTicket
 * against a separately written clientProof, so the server's proof check agrees with the client's.
 */
#include <openssl/evp.h>

#include "DevHttpSupport.h"
#include "DevServerTestSupport.h"

namespace devserver::testing {
namespace {

// The fixture adds two helpers to DevServerFixture: SignIn, which turns an HTTP sign-in into what
// push sign-on needs, and Connect, which opens one push connection.
class DevPushServerTest : public DevServerFixture {
 protected:
  // The push identity, plus the ticket id and ticket text that the step-2 proof is built from.
  struct SignedIn {
    std::string identity;
    std::string ticketID;
    std::string ticket;
  };

  // Enterprise and password are fixed to "demo" and "demo123". The identity is the employee
  // number, a colon, the account and "@demo"; for alice the cases below take it to be
  // "1001:alice@demo".
  SignedIn SignIn(DevClient& client, const std::string& account) {
    const Json::Value value = client.SignIn("demo", account, "demo123")["value"];
    return {std::to_string(value["employeeID"].asInt()) + ":" + account + "@demo",
            value["ticketID"].asString(), value["ticket"].asString()};
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. A failed connection is still returned, so the caller fails on its first exchange.
  std::unique_ptr<PushPeer> Connect() {
    auto peer = std::make_unique<PushPeer>("127.0.0.1", server_->PushPort());
    EXPECT_TRUE(peer->Connected());
    return peer;
  }
};

// Each case gets its own connection, so one refusal cannot affect the next case.
TEST_F(DevPushServerTest, SignOnAcceptsTheRightProofAndRefusesSwappedNonces) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");

  struct Case {
    const char* name;
    std::string identity;
    std::string ticketID;
    std::string ticket;
    bool swap;
    uint8_t answer;
  };
  // Only the first case may pass. Each of the others changes one input, and the identity cases
  // show the identity is matched exactly, with no trimming and no case folding.
  const Case cases[] = {
      {"right proof", alice.identity, alice.ticketID, alice.ticket, false, 0x80},
      {"n1 and n2 swapped", alice.identity, alice.ticketID, alice.ticket, true, 0x81},
      {"wrong ticket text", alice.identity, alice.ticketID, "00", false, 0x81},
      {"another user's identity", "1002:bob@demo", alice.ticketID, alice.ticket, false, 0x81},
      {"unknown identity", "1001:alice@elsewhere", alice.ticketID, alice.ticket, false, 0x81},
      {"employee number not the account's", "1002:alice@demo", alice.ticketID, alice.ticket, false,
       0x81},
      // The identity is compared as the client must form it.
      {"leading space", " 1001:alice@demo", alice.ticketID, alice.ticket, false, 0x81},
      {"plus sign", "+1001:alice@demo", alice.ticketID, alice.ticket, false, 0x81},
      {"upper-case account", "1001:Alice@demo", alice.ticketID, alice.ticket, false, 0x81},
      {"upper-case enterprise", "1001:alice@DEMO", alice.ticketID, alice.ticket, false, 0x81},
      {"untrimmed account", "1001: alice@demo", alice.ticketID, alice.ticket, false, 0x81},
      {"trailing space", "1001:alice@demo ", alice.ticketID, alice.ticket, false, 0x81},
  };
  for (const Case& c : cases) {
    auto peer = Connect();
    EXPECT_EQ(peer->SignOn(c.identity, c.ticketID, c.ticket, c.swap), c.answer) << c.name;
  }
}

// The cases show that step 1's n1 must be exactly 32 upper-case hexadecimal characters and that
// step 2's device id must not be empty.
TEST_F(DevPushServerTest, SignOnChecksN1AndEveryBodyOfStepTwo) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  struct Case {
    const char* name;
    std::string n1;
    std::string device;
    uint8_t answer;
  };
  // The short n1 has 31 characters; the non-hexadecimal one ends in G.
  const Case cases[] = {
      {"lower-case n1", "0123456789abcdef0123456789abcdef", "{DEVICE-1}", 0x81},
      {"short n1", "0123456789ABCDEF0123456789ABCDE", "{DEVICE-1}", 0x81},
      {"n1 not hexadecimal", "0123456789ABCDEF0123456789ABCDEG", "{DEVICE-1}", 0x81},
      {"empty device id", "0123456789ABCDEF0123456789ABCDEF", "", 0x81},
      {"all right", "0123456789ABCDEF0123456789ABCDEF", "{DEVICE-1}", 0x80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket, false, c.n1, c.device),
        c.answer)
        << c.name;
  }
  // Step 2 without the proof body.
  auto peer = Connect();
  // Built by hand because SignOn always sends all three bodies; here step 2 carries only the
  // device and the ticket id.
  auto first = kes::ZimRequest::Create(kes::kZimTypeSignOnFirst, 1);
  ASSERT_TRUE(first->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(alice.identity)));
  ASSERT_TRUE(first->AddTextBody(u"0123456789ABCDEF0123456789ABCDEF"));
  // Step 1 must succeed, so the later 0x81 comes from the missing proof body and not from a
  // skipped first step.
  ASSERT_EQ(peer->Exchange(*first)->Type(), 0x80);
  auto second = kes::ZimRequest::Create(kes::kZimTypeSignOnSecond, 2);
  ASSERT_TRUE(second->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(alice.identity)));
  ASSERT_TRUE(second->AddTextBody(u"{DEVICE-1}"));
  ASSERT_TRUE(second->AddTextBody(kes::KesString::FromUtf8(alice.ticketID)));
  EXPECT_EQ(peer->Exchange(*second)->Type(), 0x81);
}

// For each step, the control refuses one sign-on at that step. The journal note differs by step,
// and the next sign-on passes, so the count of 1 is used up.
TEST_F(DevPushServerTest, ControlRefusesTheChosenSignOnStep) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  for (int step : {1, 2}) {
    ASSERT_EQ(
        Control("push/refuse-signon", R"({"count": 1, "step": )" + std::to_string(step) + "}"),
        200);
    EXPECT_EQ(Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x81) << step;
    EXPECT_TRUE(PushJournalShows(step == 1 ? "step 1 refused by control" : "refused by control"));
    EXPECT_EQ(Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80) << step;
  }
}

// The wire form checked byte by byte, not through the codec the client shares.
TEST_F(DevPushServerTest, MessagesCarryTheLiteralBytesOfTheWireForm) {
  // Raw sends and receives bypass the shared codec, so a codec mistake shared by client and server
  // would still show here.
  auto peer = Connect();
  // A keep-alive with sequence 5 before sign-on: refused, sequence echoed.
  ASSERT_TRUE(peer->SendRaw(std::string("\x53\x04\x1B\x34\x01\x01\x05\x00", 8)));
  // The answer differs from the request only in its fourth byte, 0x34 becoming 0x81; everything
  // else, sequence 5 included, comes back unchanged.
  EXPECT_EQ(peer->RecvRaw(), std::string("\x53\x04\x1B\x81\x01\x01\x05\x00", 8));

  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  ASSERT_EQ(peer->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
  // The expected notification splits its literal after "\x0C" because a hex escape swallows every
  // following hex digit, and "\x0CC" would be read as one escape. The length 27 = 4 + 3 + 5 + 2 +
  // 12 + 1 keeps the final NUL byte.
  ASSERT_EQ(Control("push", R"({"enterprise": "demo", "account": "alice"})"), 200);
  // Notification 0x03: sequence 1, the name "srv", the event, the end byte.
  EXPECT_EQ(peer->RecvRaw(), std::string("\x53\x04\x1B\x03"
                                         "\x01\x01\x01"
                                         "\x81\x03srv"
                                         "\x88\x0C"
                                         "ChangeRemind"
                                         "\x00",
                                         27));
  // A sign-on step 1 answer: 0x80, the echoed sequence, then n2 as a text body item.
  const std::string first = std::string("\x53\x04\x1B\x31\x01\x01\x09\x86", 8) +
                            static_cast<char>(alice.identity.size()) + alice.identity +
                            std::string("\xFE\x20\x00", 3) + "0123456789ABCDEF0123456789ABCDEF" +
                            std::string(1, '\0');
  // The identity's length is written as one byte, so this only works for identities under 256
  // bytes. The "\xFE\x20\x00" piece needs its explicit length of 3 because it contains a NUL.
  ASSERT_TRUE(peer->SendRaw(first));
  const std::string answer = peer->RecvRaw();
  // 43 bytes = the 10-byte fixed prefix, the 32 characters of n2 and the end byte, matching the
  // three checks below.
  ASSERT_EQ(answer.size(), 43u);
  EXPECT_EQ(answer.substr(0, 10), std::string("\x53\x04\x1B\x80\x01\x01\x09\xFE\x20\x00", 10));
  // n2 has the same form the server requires of n1: 32 upper-case hexadecimal characters.
  EXPECT_EQ(answer.substr(10, 32).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(answer.back(), '\0');
}

// Only one answer is delayed, by 600 ms. It is absent at 200 ms, arrives within 5 s, and its key
// "_1" echoes sequence 1.
TEST_F(DevPushServerTest, DelayedAnswersComeLate) {
  ASSERT_EQ(Control("push/delay", R"({"ms": 600, "count": 1})"), 200);
  auto peer = Connect();
  auto keepAlive = kes::ZimRequest::Create(kes::kZimTypeKeepAlive, 1);
  ASSERT_TRUE(peer->Send(*keepAlive));
  EXPECT_EQ(peer->Next(200), nullptr) << "not yet";
  auto late = peer->Next(5000);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->GetKey().ToUtf8(), "_1");
  // Only one answer was delayed.
  auto again = kes::ZimRequest::Create(kes::kZimTypeKeepAlive, 2);
  ASSERT_TRUE(peer->Send(*again));
  // 300 ms is well under the 600 ms delay, so an answer in time shows that the second keep-alive
  // was not delayed.
  EXPECT_NE(peer->Next(300), nullptr);
}

TEST_F(DevPushServerTest, RawBytesArriveInTheAskedPieces) {
  auto peer = Connect();
  // Once a request is answered, the access point surely holds the connection.
  ASSERT_NE(peer->Exchange(*kes::ZimRequest::Create(kes::kZimTypeKeepAlive, 1)), nullptr);
  // A server request without a name header or an event, cut after 2 and 5 bytes.
  Json::Value answer;
  // The splits are offsets into the 8 bytes, giving pieces of 2, 3 and 3 bytes with 300 ms between
  // them. The body names no user, and "sent" counts the one open connection, which has not signed
  // on.
  ASSERT_EQ(Control("push/raw", R"({"hex": "53 04 1B 07 01 01 02 00", "split": [2, 5],
                                    "gapMs": 300})",
                    &answer),
            200);
  EXPECT_EQ(answer["sent"].asInt(), 1);
  // Each RecvRaw returns one piece only because the 300 ms gap keeps the pieces in separate reads.
  EXPECT_EQ(peer->RecvRaw(), std::string("\x53\x04", 2));
  EXPECT_EQ(peer->RecvRaw(), std::string("\x1B\x07\x01", 3));
  EXPECT_EQ(peer->RecvRaw(), std::string("\x01\x02\x00", 3));
  // A bad start byte goes out just the same.
  ASSERT_EQ(Control("push/raw", R"({"hex": "FF"})"), 200);
  EXPECT_EQ(peer->RecvRaw(), "\xFF");
}

// One extra listener is opened per mode, and the addresses come back in the same order as the
// modes, each as host:port.
TEST_F(DevPushServerTest, ExtraListenersServeRefuseCloseOrStaySilent) {
  Json::Value answer;
  ASSERT_EQ(
      Control("push/listeners", R"({"modes": ["serve", "refuse", "close", "silent"]})", &answer),
      200);
  ASSERT_EQ(answer["addresses"].size(), 4u);
  // Takes the port as the digits after the first colon of the address.
  auto portOf = [&](int i) {
    const std::string address = answer["addresses"][i].asString();
    return std::atoi(address.c_str() + address.find(':') + 1);
  };
  auto keepAlive = kes::ZimRequest::Create(kes::kZimTypeKeepAlive, 1);

  PushPeer serve("127.0.0.1", portOf(0));
  auto refused = serve.Exchange(*keepAlive);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Type(), 0x81) << "answered like the main access point";

  // A refusing listener lets no connection complete.
  EXPECT_FALSE(PushPeer("127.0.0.1", portOf(1)).Connected());

  // A closing listener accepts the connection and then closes it.
  PushPeer closing("127.0.0.1", portOf(2));
  ASSERT_TRUE(closing.Connected());
  EXPECT_TRUE(closing.ClosedByPeer());

  // A silent listener accepts but neither answers nor closes: no message within 500 ms and no
  // close within 100 ms.
  PushPeer silent("127.0.0.1", portOf(3));
  ASSERT_TRUE(silent.Send(*keepAlive));
  EXPECT_EQ(silent.Next(500), nullptr);
  EXPECT_FALSE(silent.ClosedByPeer(100));

  // Sign-in answers can name any list, verbatim.
  const std::string list =
      answer["addresses"][1].asString() + "|bad entry|" + answer["addresses"][0].asString();
  // Built with writeJson because the list is assembled at run time. The override is passed through
  // verbatim, unusable entries included, and null brings back the main access point's host:port.
  Json::Value points(Json::objectValue);
  points["nypIPs"] = list;
  ASSERT_EQ(Control("push/access-points", writeJson(points)), 200);
  DevClient client = Client();
  EXPECT_EQ(client.SignIn("demo", "alice", "demo123")["value"]["nypIPs"].asString(), list);
  ASSERT_EQ(Control("push/access-points", R"({"nypIPs": null})"), 200);
  EXPECT_EQ(client.SignIn("demo", "alice", "demo123")["value"]["nypIPs"].asString(),
            "127.0.0.1:" + std::to_string(server_->PushPort()));
}

// The proof as the client forms it: Base64 of the foundation's buffer over SHA-512.
std::string clientProof(const std::string& ticketID,
                        const std::string& ticket,
                        const std::string& n1,
                        const std::string& n2) {
  // One step is SHA-512 over the text, whose 64-byte digest is Base64-encoded by KesBuffer.
  auto step = [](const std::string& text) {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr);
    return kes::KesBuffer(digest, size).GetBase64().ToUtf8();
  };
  // The order is fixed: ticket + n2, then the result + n1, then the result + ticketID. Each step
  // yields 88 characters, because 64 bytes make 22 Base64 groups of 4.
  return step(step(step(ticket + n2) + n1) + ticketID);
}

// Swapping n1 and n2, or the ticket id and the ticket, must change the proof, so order mistakes
// are caught.
TEST(DevHashTicketTest, AgreesWithTheClientsFormAndDependsOnOrder) {
  const std::string proof = hashTicket("T1D", "TICKET", "N1", "N2");
  EXPECT_EQ(proof, clientProof("T1D", "TICKET", "N1", "N2"));
  EXPECT_EQ(proof.size(), 88u);
  EXPECT_NE(proof, hashTicket("T1D", "TICKET", "N2", "N1"));
  EXPECT_NE(proof, hashTicket("TICKET", "T1D", "N1", "N2"));
}

// Three step-1 requests on one connection, with sequences 40 to 42, are answered with keys "_40"
// to "_42". The set holding three entries shows each n2 was new.
TEST_F(DevPushServerTest, FirstStepAnswersAFreshN2WithTheRequestKey) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  auto peer = Connect();
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    auto first = kes::ZimRequest::Create(kes::kZimTypeSignOnFirst, 40 + i);
    ASSERT_TRUE(first->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(alice.identity)));
    ASSERT_TRUE(first->AddTextBody(u"00112233445566778899AABBCCDDEEFF"));
    auto answer = peer->Exchange(*first);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->IsResponse());
    EXPECT_EQ(answer->Type(), 0x80);
    EXPECT_EQ(answer->GetKey().ToUtf8(), "_" + std::to_string(40 + i));
    nonces.insert(answer->GetFirstBodyString().ToUtf8());
  }
  EXPECT_EQ(nonces.size(), 3u);

  // Step 2 on a connection that never made step 1 is refused.
  auto fresh = Connect();
  auto second = kes::ZimRequest::Create(kes::kZimTypeSignOnSecond, 1);
  ASSERT_TRUE(second->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(alice.identity)));
  ASSERT_TRUE(second->AddTextBody(u"{DEVICE-1}"));
  ASSERT_TRUE(second->AddTextBody(kes::KesString::FromUtf8(alice.ticketID)));
  // The proof is well formed and the ticket is live; only the nonces were never issued on this
  // connection.
  ASSERT_TRUE(second->AddTextBody(
      kes::KesString::FromUtf8(hashTicket(alice.ticketID, alice.ticket, "N1", "N2"))));
  auto refused = fresh->Exchange(*second);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Type(), 0x81);
}

// After renewal, the old ticket id and ticket are refused and the renewed pair passes. Once the
// control expires tickets, the renewed pair is refused as well.
TEST_F(DevPushServerTest, ProofNeedsALiveTicket) {
  DevClient client = Client();
  const SignedIn bob = SignIn(client, "bob");
  // Renew: the old ticket is stale from now on.
  const Json::Value renewed =
      client.GetJson("/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + bob.ticketID +
                     "&oldticket=" + bob.ticket + "&_vn=1");
  ASSERT_TRUE(renewed["success"].asBool());
  EXPECT_EQ(Connect()->SignOn(bob.identity, bob.ticketID, bob.ticket), 0x81);
  EXPECT_EQ(Connect()->SignOn(bob.identity, renewed["value"]["value1"].asString(),
                              renewed["value"]["value"].asString()),
            0x80);
  ASSERT_EQ(Control("tickets", R"({"expire": true})"), 200);
  EXPECT_EQ(Connect()->SignOn(bob.identity, renewed["value"]["value1"].asString(),
                              renewed["value"]["value"].asString()),
            0x81);
}

// NextSequence keeps the peer's sequence numbers running on from those SignOn used, and the
// keep-alive answer echoes that sequence in its key.
TEST_F(DevPushServerTest, KeepAliveAndSignOffAreAccepted) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  auto peer = Connect();
  // Keep-alive before sign-on is refused.
  auto early =
      peer->Exchange(*kes::ZimRequest::Create(kes::kZimTypeKeepAlive, peer->NextSequence()));
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->Type(), 0x81);
  ASSERT_EQ(peer->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
  const int64_t sequence = peer->NextSequence();
  auto alive = peer->Exchange(*kes::ZimRequest::Create(kes::kZimTypeKeepAlive, sequence));
  ASSERT_NE(alive, nullptr);
  EXPECT_EQ(alive->Type(), 0x80);
  EXPECT_EQ(alive->GetKey().ToUtf8(), "_" + std::to_string(sequence));
  auto off = peer->Exchange(*kes::ZimRequest::Create(kes::kZimTypeSignOff, peer->NextSequence()));
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->Type(), 0x80);
  // Signed off: no more notifications reach it.
  Json::Value answer;
  ASSERT_EQ(Control("push", R"({"enterprise": "demo", "account": "alice"})", &answer), 200);
  // Sign-off leaves the connection open but stops notifications to it, so pushing to alice reaches
  // no connection.
  EXPECT_EQ(answer["notified"].asInt(), 0);
}

// Changing alice's counts notifies only her signed-on connection, so "notified" is 1 and bob gets
// nothing within 200 ms.
TEST_F(DevPushServerTest, CountChangeNotifiesTheUsersConnectionsOnly) {
  DevClient aliceClient = Client();
  DevClient bobClient = Client();
  const SignedIn alice = SignIn(aliceClient, "alice");
  const SignedIn bob = SignIn(bobClient, "bob");
  auto alicePeer = Connect();
  auto bobPeer = Connect();
  ASSERT_EQ(alicePeer->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
  ASSERT_EQ(bobPeer->SignOn(bob.identity, bob.ticketID, bob.ticket), 0x80);

  Json::Value answer;
  ASSERT_EQ(Control("counts", R"({"enterprise": "demo", "account": "alice",
                                  "counts": {"replyCountToMe": 9}})",
                    &answer),
            200);
  EXPECT_EQ(answer["notified"].asInt(), 1);
  auto note = alicePeer->Next();
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->IsResponse());
  EXPECT_EQ(note->Type(), 0x03);
  EXPECT_EQ(note->FindHeaderString(kes::kZimKeyEvent).ToUtf8(), "ChangeRemind");
  EXPECT_EQ(bobPeer->Next(200), nullptr) << "bob's counts did not change";

  // The client answers with the request's key; the server records it as accepted.
  ASSERT_TRUE(alicePeer->Send(*kes::ZimResponse::Create(0x80, *note)));
  // With no account or enterprise, the push goes to every signed-on connection: both peers, so 2.
  ASSERT_EQ(Control("push", R"({"event": "RemindMessage"})", &answer), 200);
  EXPECT_EQ(answer["notified"].asInt(), 2);
  auto second = bobPeer->Next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FindHeaderString(kes::kZimKeyEvent).ToUtf8(), "RemindMessage");
  // Alice also receives this RemindMessage push.
  ASSERT_NE(alicePeer->Next(), nullptr);

  EXPECT_TRUE(PushJournalShows("accepted ChangeRemind"));
  // The count is what the next poll reads.
  EXPECT_EQ(
      aliceClient
          .GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["value"]["replyCountToMe"]
          .asInt(),
      9);
}

// Dropping closes every push connection; with one open, "dropped" is 1.
TEST_F(DevPushServerTest, ControlDropsConnectionsAndCanRefuseOrIgnore) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  auto peer = Connect();
  ASSERT_EQ(peer->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
  Json::Value answer;
  ASSERT_EQ(Control("push/drop", "{}", &answer), 200);
  EXPECT_EQ(answer["dropped"].asInt(), 1);
  EXPECT_TRUE(peer->ClosedByPeer());

  // A refusal with no step given still refuses exactly one sign-on; the next one passes.
  ASSERT_EQ(Control("push/refuse-signon", R"({"count": 1})"), 200);
  EXPECT_EQ(Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x81);
  EXPECT_EQ(Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);

  // One request is ignored: no answer within 300 ms. Sending the same request again does get an
  // answer.
  ASSERT_EQ(Control("push/ignore", R"({"count": 1})"), 200);
  auto quiet = Connect();
  auto first = kes::ZimRequest::Create(kes::kZimTypeSignOnFirst, 1);
  ASSERT_TRUE(first->AddTextHeader(kes::kZimKeyUser, kes::KesString::FromUtf8(alice.identity)));
  ASSERT_TRUE(first->AddTextBody(u"N1"));
  ASSERT_TRUE(quiet->Send(*first));
  EXPECT_EQ(quiet->Next(300), nullptr);
  // Only one request was ignored.
  EXPECT_NE(quiet->Exchange(*first), nullptr);
}

// The stream's third byte is 0x1C where every other message in these tests has 0x1B. The server
// closes this connection and still serves a later sign-on.
TEST_F(DevPushServerTest, InvalidStreamDropsTheConnection) {
  auto peer = Connect();
  ASSERT_TRUE(peer->SendRaw(std::string("\x53\x04\x1C\x34\x00", 5)));
  EXPECT_TRUE(peer->ClosedByPeer());
  // The access point goes on serving others.
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  EXPECT_EQ(Connect()->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
}

// Type 0x07 is not handled as a request from the client, so it is refused with 0x81 and key "_3".
TEST_F(DevPushServerTest, UnknownRequestTypesAreRefused) {
  auto peer = Connect();
  auto odd = peer->Exchange(*kes::ZimRequest::Create(0x07, 3));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->Type(), 0x81);
  EXPECT_EQ(odd->GetKey().ToUtf8(), "_3");
}

// Pushing with type 7 sends a server request of type 0x07 carrying the event. The client's 0x85
// answer, not 0x80, is journaled as "not accepted Other".
TEST_F(DevPushServerTest, PushedServerRequestOfAnotherTypeCarriesTheEvent) {
  DevClient client = Client();
  const SignedIn alice = SignIn(client, "alice");
  auto peer = Connect();
  ASSERT_EQ(peer->SignOn(alice.identity, alice.ticketID, alice.ticket), 0x80);
  ASSERT_EQ(Control("push", R"({"account": "alice", "enterprise": "demo", "type": 7,
                                "event": "Other"})"),
            200);
  auto request = peer->Next();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Type(), 0x07);
  ASSERT_TRUE(peer->Send(*kes::ZimResponse::Create(0x85, *request)));
  EXPECT_TRUE(PushJournalShows("not accepted Other"));
}

}  // namespace
}  // namespace devserver::testing
