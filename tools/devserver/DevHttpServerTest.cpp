/*
 * Tests the HTTP side of the development server with real requests to a server started by
 * DevServerFixture. DevClient is used for calls that keep a cookie session, and plain httplib
 * clients for calls without one. Control(action, body, &answer) posts to the loopback control
 * interface and returns its status, and Received reads the request journal. With these, tests arm
 * faults, raw answers, update offers and ticket behaviour, then check what a client sees. Most
 * tests use the fixture's data set, while SignInAnswerCodes restarts the server with kLimitsData.
 */
#include <optional>

#include <openssl/evp.h>

#include "DevHttpSupport.h"
#include "DevServerTestSupport.h"

namespace devserver::testing {
namespace {

// A data set with an ended enterprise and one limited to a single signed-in user.
constexpr const char* kLimitsData = R"({
  "enterprises": [
    {"account": "demo", "users": [
      {"account": "alice", "password": "demo123", "employeeID": 1001},
      {"account": "bob", "password": "demo123", "employeeID": 1002}]},
    {"account": "ended", "terminated": true, "users": [
      {"account": "carol", "password": "demo123"}]},
    {"account": "small", "maxSignedIn": 1, "users": [
      {"account": "dan", "password": "pw"}, {"account": "eve", "password": "pw"}]}
  ]})";

// Adds a helper that fetches a captcha image for a client's session and reads its code back
// through the control interface.
class DevHttpServerTest : public DevServerFixture {
 protected:
  // The image request creates the session when the client has none, so the control lookup that
  // follows uses the session the cookie now holds. An empty string comes back when the control
  // request fails.
  std::string CaptchaOf(DevClient& client) {
    auto image = client.Get("/Account/GetCodeImg?enterprise=demo&account=alice&_=1");
    EXPECT_TRUE(image);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(image->body.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
    // A separate client without cookies is enough here, because the control path only checks for a
    // loopback peer.
    httplib::Client control("127.0.0.1", server_->HttpPort());
    auto answer = control.Get("/_control/captcha?session=" + client.Session());
    EXPECT_TRUE(answer);
    return answer ? parseJson(answer->body)["code"].asString() : std::string();
  }
};

TEST_F(DevHttpServerTest, SignInAnswersAllNineFieldsAndThePushAddress) {
  DevClient client = Client();
  const Json::Value answer = client.SignIn("Demo", " alice", "demo123");
  // " alice" is not trimmed by the server: the client trims; the server only folds case.
  EXPECT_FALSE(answer["success"].asBool());

  // Enterprise and account match in any letter case: DEMO and Alice sign in.
  const Json::Value ok = client.SignIn("DEMO", "Alice", "demo123");
  ASSERT_TRUE(ok["success"].isBool());
  ASSERT_TRUE(ok["success"].asBool());
  const Json::Value& value = ok["value"];
  // The lifetime travels inside "value", and only there.
  EXPECT_EQ(value["expireDurationOfSeconds"].asUInt(), 600u);
  EXPECT_FALSE(ok.isMember("expireDurationOfSeconds"));
  // 1001 is alice's employeeID in the data set.
  EXPECT_EQ(value["employeeID"].asInt(), 1001);
  for (const char* key : {"name", "fullName", "enterpriseName", "ticket", "ticketID", "aesKey",
                          "profileImage", "nypIPs"}) {
    EXPECT_TRUE(value[key].isString() && !value[key].asString().empty()) << key;
  }
  EXPECT_EQ(value["fullName"].asString(), "李爱丽");
  // With no access points set through control, nypIPs is the push address the fixture passed,
  // which names the push server's port.
  EXPECT_EQ(value["nypIPs"].asString(), "127.0.0.1:" + std::to_string(server_->PushPort()));
  // Tickets go into addresses unescaped.
  for (const char* key : {"ticket", "ticketID"}) {
    EXPECT_EQ(value[key].asString().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  // The sign-in is what gave the client its cookie.
  EXPECT_FALSE(client.Session().empty());
}

TEST_F(DevHttpServerTest, SignInAnswerCodes) {
  // The data set is replaced so that the ended and the limited enterprises exist.
  StartServer(kLimitsData);
  DevClient holder = Client();
  // dan takes the single sign-in slot of small before the cases run.
  ASSERT_TRUE(holder.SignIn("small", "dan", "pw")["success"].asBool());

  struct Case {
    const char* name;
    const char* enterprise;
    const char* account;
    const char* password;
    const char* code;
  };
  // Each case uses a new client, so no failed-attempt count or captcha carries over between cases.
  // An unknown account and a wrong password share the code 005.
  const Case cases[] = {
      {"unknown enterprise", "nowhere", "alice", "demo123", "000"},
      {"ended enterprise", "ended", "carol", "demo123", "001"},
      {"wrong password", "demo", "alice", "nope", "005"},
      {"unknown account", "demo", "zed", "demo123", "005"},
      {"limit reached sends a plain sign-in to the captcha", "small", "eve", "pw", "002"},
  };
  for (const Case& c : cases) {
    DevClient client = Client();
    const Json::Value answer = client.SignIn(c.enterprise, c.account, c.password);
    EXPECT_FALSE(answer["success"].asBool()) << c.name;
    EXPECT_EQ(answer["message"].asString(), c.code) << c.name;
    EXPECT_TRUE(answer["value"].isNull()) << c.name;
  }

  // The same account signing in again does not count against the limit.
  EXPECT_TRUE(Client().SignIn("small", "dan", "pw")["success"].asBool());
  // After the captcha, the limit is said plainly.
  DevClient eve = Client();
  EXPECT_EQ(eve.SignIn("small", "eve", "pw")["message"].asString(), "002");
  const std::string code = CaptchaOf(eve);
  EXPECT_EQ(eve.SignIn("small", "eve", "pw", &code)["message"].asString(), "005");
}

// Wrong passwords are counted per cookie session: two give 005 and the third gives 004.
TEST_F(DevHttpServerTest, ThirdWrongPasswordDemandsACaptchaOfThatSessionOnly) {
  DevClient client = Client();
  EXPECT_EQ(client.SignIn("demo", "alice", "x")["message"].asString(), "005");
  EXPECT_EQ(client.SignIn("demo", "alice", "x")["message"].asString(), "005");
  EXPECT_EQ(client.SignIn("demo", "alice", "x")["message"].asString(), "004");
  // Even the right password now needs the captcha first.
  EXPECT_EQ(client.SignIn("demo", "alice", "demo123")["message"].asString(), "002");
  // Another cookie session is not affected.
  EXPECT_TRUE(Client().SignIn("demo", "alice", "demo123")["success"].asBool());

  std::string code = CaptchaOf(client);
  // Captcha codes are four characters long.
  ASSERT_EQ(code.size(), 4u);
  // A captcha answered together with a wrong password still gives 004, and that captcha is used
  // up, so a fresh one is fetched before the right password succeeds.
  EXPECT_EQ(client.SignIn("demo", "alice", "x", &code)["message"].asString(), "004");
  code = CaptchaOf(client);
  EXPECT_TRUE(client.SignIn("demo", "alice", "demo123", &code)["success"].asBool());
}

TEST_F(DevHttpServerTest, CaptchaBelongsToItsCookieSessionAndAnswersOnce) {
  DevClient owner = Client();
  DevClient stranger = Client();
  const std::string code = CaptchaOf(owner);
  CaptchaOf(stranger);  // gives the stranger a session with a captcha of its own
  ASSERT_NE(owner.Session(), stranger.Session());

  EXPECT_EQ(stranger.SignIn("demo", "alice", "demo123", &code)["message"].asString(), "002")
      << "another session's captcha must not count";
  EXPECT_TRUE(owner.SignIn("demo", "alice", "demo123", &code)["success"].asBool());
  EXPECT_EQ(owner.SignIn("demo", "alice", "demo123", &code)["message"].asString(), "002")
      << "a captcha answers one sign-in";

  // A session that never fetched a captcha cannot use another session's code either.
  DevClient noCaptchaYet = Client();
  EXPECT_EQ(noCaptchaYet.SignIn("demo", "alice", "demo123", &code)["message"].asString(), "002");
}

TEST_F(DevHttpServerTest, ControlRequiresCaptchaAndForcesAnswerCodes) {
  // Control demands a captcha for every sign-in until it is switched off at the end of this block.
  ASSERT_EQ(Control("captcha", R"({"required": true})"), 200);
  DevClient client = Client();
  EXPECT_EQ(client.SignIn("demo", "alice", "demo123")["message"].asString(), "002");
  const std::string code = CaptchaOf(client);
  EXPECT_TRUE(client.SignIn("demo", "alice", "demo123", &code)["success"].asBool());
  ASSERT_EQ(Control("captcha", R"({"required": false})"), 200);

  // A forced code with count 2 answers the next two sign-ins, each from a new client, and the
  // third succeeds. A count of 0 keeps the code until it is cleared with null.
  ASSERT_EQ(Control("answer-code", R"({"code": "003", "count": 2})"), 200);
  EXPECT_EQ(Client().SignIn("demo", "alice", "demo123")["message"].asString(), "003");
  EXPECT_EQ(Client().SignIn("demo", "alice", "demo123")["message"].asString(), "003");
  EXPECT_TRUE(Client().SignIn("demo", "alice", "demo123")["success"].asBool());

  ASSERT_EQ(Control("answer-code", R"({"code": "001", "count": 0})"), 200);
  EXPECT_EQ(Client().SignIn("demo", "alice", "demo123")["message"].asString(), "001");
  EXPECT_EQ(Client().SignIn("demo", "alice", "demo123")["message"].asString(), "001");
  ASSERT_EQ(Control("answer-code", R"({"code": null})"), 200);
  EXPECT_TRUE(Client().SignIn("demo", "alice", "demo123")["success"].asBool());
}

// Each renewal spends the ticket it was given. The loop renews three times, keeps every spent
// pair, then checks that none of them renews again.
TEST_F(DevHttpServerTest, TicketRenewalChainRefusesStaleTickets) {
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "bob", "demo123")["value"];
  std::string ticketID = value["ticketID"].asString();
  std::string ticket = value["ticket"].asString();
  std::vector<std::pair<std::string, std::string>> spent;
  for (int round = 0; round < 3; ++round) {
    // %7BDEVICE-1%7D is the escaped {DEVICE-1}, the deviceID the DevClient sign-in sends, as the
    // journal test shows.
    const Json::Value answer =
        client.GetJson("/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + ticketID +
                       "&oldticket=" + ticket + "&_vn=1");
    ASSERT_TRUE(answer["success"].isBool() && answer["success"].asBool()) << round;
    spent.emplace_back(ticketID, ticket);
    ticket = answer["value"]["value"].asString();
    ticketID = answer["value"]["value1"].asString();
    EXPECT_FALSE(answer["value"]["value2"].asString().empty());
    // 600 seconds is the default lifetime, the same value the sign-in answer gave.
    EXPECT_EQ(answer["value"]["value3"].asUInt(), 600u);
    // The cookie session follows the renewed ticket.
    EXPECT_TRUE(client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"]
                    .asBool());
  }
  for (const auto& [oldID, oldTicket] : spent) {
    const Json::Value answer =
        client.GetJson("/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + oldID +
                       "&oldticket=" + oldTicket + "&_vn=1");
    EXPECT_FALSE(answer["success"].asBool());
    EXPECT_TRUE(answer["value"].isNull());
  }
  // A right ticket id with a wrong ticket text is refused too.
  EXPECT_FALSE(client
                   .GetJson("/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + ticketID +
                            "&oldticket=WRONG&_vn=1")["success"]
                   .asBool());

  // refuseRenewals 1 makes only the next renewal fail; the same request then succeeds.
  ASSERT_EQ(Control("tickets", R"({"refuseRenewals": 1})"), 200);
  const std::string renew = "/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + ticketID +
                            "&oldticket=" + ticket + "&_vn=1";
  EXPECT_FALSE(client.GetJson(renew)["success"].asBool());
  EXPECT_TRUE(client.GetJson(renew)["success"].asBool()) << "only one renewal was refused";
}

TEST_F(DevHttpServerTest, ExpiredTicketsAreNeitherRenewedNorAuthorized) {
  // With a 30-second lifetime, moving the clock 29 seconds keeps the ticket valid, and 2 more (31
  // in all) ends it.
  ASSERT_EQ(Control("tickets", R"({"lifetime": 30})"), 200);
  DevClient client = Client();
  const Json::Value signIn = client.SignIn("demo", "alice", "demo123");
  EXPECT_EQ(signIn["value"]["expireDurationOfSeconds"].asUInt(), 30u);
  const Json::Value value = signIn["value"];
  const std::string renew =
      "/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + value["ticketID"].asString() +
      "&oldticket=" + value["ticket"].asString() + "&_vn=1";
  ASSERT_EQ(Control("tickets", R"({"advanceSeconds": 29})"), 200);
  EXPECT_TRUE(
      client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"].asBool());
  ASSERT_EQ(Control("tickets", R"({"advanceSeconds": 2})"), 200);
  const Json::Value remind = client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1");
  EXPECT_FALSE(remind["isAuthorized"].asBool());
  EXPECT_TRUE(remind["isAuthorized"].isBool());
  EXPECT_TRUE(remind["value"].isNull());
  EXPECT_FALSE(client.GetJson(renew)["success"].asBool());

  DevClient other = Client();
  other.SignIn("demo", "bob", "demo123");
  Json::Value answer;
  // Only bob's ticket is still live at this point, and the answer reports 1 ended.
  ASSERT_EQ(Control("tickets", R"({"expire": true})", &answer), 200);
  EXPECT_EQ(answer["expired"].asInt(), 1);
  EXPECT_FALSE(
      other.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"].asBool());
  // A client without any session is not authorised either.
  EXPECT_FALSE(Client()
                   .GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"]
                   .asBool());
}

TEST_F(DevHttpServerTest, RemindAnswerCarriesEveryCountField) {
  DevClient client = Client();
  client.SignIn("demo", "alice", "demo123");
  // Sets three counts and two reminder types for alice.
  ASSERT_EQ(Control("counts", R"({"enterprise": "demo", "account": "alice", "event": "",
      "counts": {"newMessages": 3, "planCount": 7, "empCountOfNotInCircle": 2,
                 "remindInfos": {"22": 5, "26": 0}}})"),
            200);
  const Json::Value answer = client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1");
  ASSERT_TRUE(answer["success"].asBool());
  ASSERT_TRUE(answer["isAuthorized"].asBool());
  const Json::Value& value = answer["value"];
  // newMessages 3 becomes three message objects.
  EXPECT_EQ(value["shortMessage"]["newMessages"].size(), 3u);
  for (const char* key :
       {"replyCountToMe", "feedCountAtMe", "replyCountFollowedByMe", "feedCountFollowedByMe",
        "planCount", "workCount", "approveCount", "empCountOfNotInCircle"}) {
    EXPECT_TRUE(value[key].isInt()) << key;
  }
  EXPECT_EQ(value["planCount"].asInt(), 7);
  EXPECT_EQ(value["replyCountToMe"].asInt(), 3) << "counts not named stay as they were";
  std::map<int, int> reminders;
  for (const Json::Value& item : value["remindInfos"]) {
    reminders[item["value"].asInt()] = item["value1"].asInt();
  }
  // Besides types 22 and 26, the list is expected to hold type 4 with 2, the number given to
  // empCountOfNotInCircle. A count of 0 is still listed.
  EXPECT_EQ(reminders, (std::map<int, int>{{4, 2}, {22, 5}, {26, 0}}));
}

// Log-off answers 200. After it, neither the reminders nor a single-sign-on address with the old
// ticket are accepted.
TEST_F(DevHttpServerTest, LogOffEndsTheTicket) {
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  auto logOff = client.Get("/P/Authorize/LogOff?_vn=1");
  ASSERT_TRUE(logOff);
  EXPECT_EQ(logOff->status, 200);
  EXPECT_FALSE(
      client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"].asBool());
  auto sso = client.Get("/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=2&dev=D&tid=" +
                        value["ticketID"].asString() + "&ticket=" + value["ticket"].asString());
  ASSERT_TRUE(sso);
  EXPECT_EQ(sso->status, 403);
}

TEST_F(DevHttpServerTest, SingleSignOnPageNamesThePageWhenTheTicketHolds) {
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  const std::string tail =
      "&dev=D&tid=" + value["ticketID"].asString() + "&ticket=" + value["ticket"].asString();
  // The browser has no cookie, so the page depends only on the ticket in its address.
  httplib::Client browser("127.0.0.1", server_->HttpPort());  // no cookies
  auto page = browser.Get("/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=62" + tail);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("page 62"), std::string::npos);
  // The title is the one pageName gives page 62.
  EXPECT_NE(page->body.find("待审批的事项"), std::string::npos);

  struct Case {
    const char* name;
    std::string target;
  };
  // Enterprise, employee and ticket must all match the ticket's holder; any mismatch gives 403.
  const Case refused[] = {
      {"another employee", "/Sso/RedirectUrl?ea=demo&ei=1002&sou=3&rurl=2" + tail},
      {"another enterprise", "/Sso/RedirectUrl?ea=other&ei=1001&sou=3&rurl=2" + tail},
      {"wrong ticket", "/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=2&dev=D&tid=" +
                           value["ticketID"].asString() + "&ticket=BAD"},
  };
  for (const Case& c : refused) {
    auto answer = browser.Get(c.target);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 403) << c.name;
  }
  // An address the client must not build is a malformed request.
  const Case malformed[] = {
      {"page not a number", "/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=x" + tail},
      {"no sou", "/Sso/RedirectUrl?ea=demo&ei=1001&rurl=2" + tail},
      {"empty dev", "/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=2&dev=&tid=" +
                        value["ticketID"].asString() + "&ticket=" + value["ticket"].asString()},
  };
  for (const Case& c : malformed) {
    auto answer = browser.Get(c.target);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400) << c.name;
  }
}

// The portrait file name is the profileImage with 2.jpg appended; another suffix such as 1.jpg is
// not found.
TEST_F(DevHttpServerTest, PortraitIsAJpegUnderTheProfileImageNameAndControlReplacesIt) {
  DevClient client = Client();
  const std::string profile =
      client.SignIn("demo", "bob", "demo123")["value"]["profileImage"].asString();
  auto image = client.Get("/P/DF/Get/" + profile + "2.jpg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(image->body.rfind("\xFF\xD8\xFF", 0), 0u);
  auto missing = client.Get("/P/DF/Get/" + profile + "1.jpg");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // "iVBORw0KGgo=" is the PNG signature.
  ASSERT_EQ(Control("portrait", R"({"enterprise":"demo","account":"bob",
                                    "profileImage":"face_2","image":"iVBORw0KGgo="})"),
            200);
  // Later sign-ins report the new profileImage name, and the file becomes face_22.jpg.
  EXPECT_EQ(client.SignIn("demo", "bob", "demo123")["value"]["profileImage"].asString(), "face_2");
  image = client.Get("/P/DF/Get/face_22.jpg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->body, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  // The old name stops working once the portrait is replaced.
  EXPECT_EQ(client.Get("/P/DF/Get/" + profile + "2.jpg")->status, 404);
  // An unknown account gives 404; a profileImage containing a slash gives 400.
  EXPECT_EQ(Control("portrait", R"({"enterprise":"demo","account":"nobody","image":"AA=="})"), 404);
  EXPECT_EQ(Control("portrait", R"({"enterprise":"demo","account":"bob","profileImage":"a/b"})"),
            400);
}

// Returns the text between the first opening and the first closing tag of the name, or <missing>
// when either tag is absent. This is enough for the flat update answer.
std::string elementText(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t start = xml.find(open);
  const size_t end = xml.find("</" + name + ">");
  if (start == std::string::npos || end == std::string::npos) {
    return "<missing>";
  }
  return xml.substr(start + open.size(), end - start - open.size());
}

TEST_F(DevHttpServerTest, PublishedUpdateIsOfferedAndItsPackageDownloads) {
  DevClient client = Client();
  auto none = client.Get("/p/Authorize/CheckUpgrade?versionNumber=1");
  ASSERT_TRUE(none);
  // With no update published, the offer has version number 0 and empty texts.
  EXPECT_EQ(elementText(none->body, "updateVersionNumber"), "0");
  EXPECT_EQ(elementText(none->body, "updateVersion"), "");
  // The path is the lower-case one; the upper-case spelling is another path.
  auto other = client.Get("/P/Authorize/CheckUpgrade?versionNumber=1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // 200000 bytes of a repeating pattern; because 7 and 256 share no factor, every byte value
  // occurs.
  std::string package(200000, '\0');
  for (size_t i = 0; i < package.size(); ++i) {
    package[i] = static_cast<char>(i * 7 + 3);
  }
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes:
  // for 200000 bytes that is 266668 + 1. The resize keeps the returned length, which excludes the
  // NUL.
  std::string encoded(4 * ((package.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(package.data()), static_cast<int>(package.size()))));
  Json::Value published;
  ASSERT_EQ(
      Control("update",
              R"({"versionNumber": 5, "version": "1.0.0.5", "description": "修复 <问题> & 改进",
                        "method": "Prompt", "trigger": "Immediately", "packageType": "Exe",
                        "package": ")" +
                  encoded + R"("})",
              &published),
      200);
  auto offer = client.Get("/p/Authorize/CheckUpgrade?versionNumber=1");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->body.rfind("<?xml", 0), 0u);
  EXPECT_EQ(elementText(offer->body, "updateVersionNumber"), "5");
  EXPECT_EQ(elementText(offer->body, "updateVersion"), "1.0.0.5");
  // The description's <, > and & come back as entities.
  EXPECT_EQ(elementText(offer->body, "description"), "修复 &lt;问题&gt; &amp; 改进");
  EXPECT_EQ(elementText(offer->body, "trigger"), "Immediately");
  EXPECT_EQ(elementText(offer->body, "packageType"), "Exe");
  EXPECT_EQ(elementText(offer->body, "method"), "Prompt");
  // packageMd5 is computed from the uploaded bytes when no md5 is given.
  EXPECT_EQ(elementText(offer->body, "packageMd5"), md5Hex(package));
  const std::string url = elementText(offer->body, "packageUrl");
  // The URL in the offer matches the one the control answer reported.
  EXPECT_EQ(url, published["packageUrl"].asString());
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->HttpPort());
  ASSERT_EQ(url.rfind(base, 0), 0u);

  // The path is cut out of the full URL because the client is already bound to the host and port.
  auto download = client.Get(url.substr(base.size()));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->get_header_value("Content-Length"), std::to_string(package.size()));
  EXPECT_EQ(download->body, package);

  // A package cut short announces the full length and delivers less.
  ASSERT_EQ(Control("update", R"({"versionNumber": 6, "version": "1.0.0.6", "packageSize": 300000,
                                  "truncateAt": 100000, "md5": "00000000000000000000000000000000"})",
                    &published),
            200);
  // The download may fail outright or end early; either way fewer than the announced 300000 bytes
  // arrive.
  auto cut = client.Get(published["packageUrl"].asString().substr(base.size()));
  EXPECT_TRUE(!cut || cut->body.size() < 300000u);
  // A client already at version 5 is offered version 6, with the md5 given to control rather than
  // one computed.
  auto check = client.Get("/p/Authorize/CheckUpgrade?versionNumber=5");
  EXPECT_EQ(elementText(check->body, "packageMd5"), "00000000000000000000000000000000");
}

TEST_F(DevHttpServerTest, ArmedFaultsRefuseTheNextRequestsOfAPath) {
  // The fault answers the next two reminder requests with 502 and is then used up.
  ASSERT_EQ(Control("fail", R"({"path": "/P/GlobalInfo/GetRemindGlobalInfo", "count": 2,
                                "status": 502})"),
            200);
  DevClient client = Client();
  client.SignIn("demo", "alice", "demo123");
  const std::string remind = "/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1";
  EXPECT_EQ(client.Get(remind)->status, 502);
  EXPECT_EQ(client.Get(remind)->status, 502);
  EXPECT_EQ(client.Get(remind)->status, 200);
  // Other paths are untouched.
  EXPECT_EQ(client.Get("/p/Authorize/CheckUpgrade?versionNumber=1")->status, 200);

  // A stall without a status holds the request and then answers it normally.
  ASSERT_EQ(Control("fail", R"({"path": "/P/Authorize/Login", "stallMs": 200})"), 200);
  // The answer must come no sooner than the armed 200 ms.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Client().SignIn("demo", "alice", "demo123")["success"].asBool());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  // Refused requests are journalled with the status they got, so exactly two 502 entries appear.
  const Json::Value received = Received();
  int refusedRemind = 0;
  for (const Json::Value& entry : received["requests"]) {
    if (entry["path"].asString() == "/P/GlobalInfo/GetRemindGlobalInfo" &&
        entry["status"].asInt() == 502) {
      ++refusedRemind;
    }
  }
  EXPECT_EQ(refusedRemind, 2);
}

TEST_F(DevHttpServerTest, JournalRecordsFormFieldsAndQueries) {
  DevClient client = Client();
  // The captcha text need not be valid: the test only reads what the journal recorded.
  const std::string captcha = "1234";
  client.SignIn("demo", "alice", "demo123", &captcha);
  const Json::Value received = Received();
  // Only the sign-in is journalled; the control request that Received makes is not.
  ASSERT_EQ(received["requests"].size(), 1u);
  const Json::Value& entry = received["requests"][0];
  EXPECT_EQ(entry["method"].asString(), "POST");
  EXPECT_EQ(entry["path"].asString(), "/P/Authorize/Login");
  // Query and form are kept apart, and values appear as decoded text.
  EXPECT_EQ(entry["query"]["_vn"].asString(), "1");
  EXPECT_EQ(entry["form"]["imgCode"].asString(), "1234");
  EXPECT_EQ(entry["form"]["deviceID"].asString(), "{DEVICE-1}");
  EXPECT_EQ(entry["form"]["versionNumber"].asString(), "1");
  // "since" leaves out what was seen.
  EXPECT_EQ(Received(received["last"].asUInt64())["requests"].size(), 0u);
}

TEST_F(DevHttpServerTest, ControlInterfaceRefusesBadActions) {
  struct Case {
    const char* action;
    std::string body;
    int status;
  };
  // Each case is a control action with a body it must refuse, 400 for a bad value and 404 for
  // something unknown, and every refusal carries an error text. The case with 1000 nested brackets
  // checks that deep nesting is refused with 400.
  const Case cases[] = {
      {"counts", "{not json", 400},
      {"counts", "[1, 2]", 400},
      {"counts", R"({"enterprise": "demo", "account": "nobody", "counts": {}})", 404},
      {"counts", R"({"enterprise": "demo", "account": "alice", "counts": {"bogus": 1}})", 400},
      {"counts", R"({"enterprise": "demo", "account": "alice", "counts": {"planCount": -1}})", 400},
      {"fail", R"({"path": "/P/Authorize/Login"})", 400},
      {"fail", R"({"path": "/_control/reset", "status": 500})", 400},
      {"fail", R"({"path": "relative", "status": 500})", 400},
      {"fail", R"({"path": "/x", "status": 42})", 400},
      {"tickets", R"({"lifetime": 0})", 400},
      {"captcha", R"({"required": "yes"})", 400},
      {"answer-code", R"({"code": ""})", 400},
      {"update", R"({"version": "1.0"})", 400},
      {"update", R"({"versionNumber": 2, "packageName": "../etc/passwd"})", 400},
      {"update", R"({"versionNumber": 2, "package": "***"})", 400},
      {"push", R"({"type": 200})", 400},
      {"counts", std::string(1000, '[') + std::string(1000, ']'), 400},
      {"push/refuse-signon", R"({"step": 3})", 400},
      {"push/delay", R"({"count": 1})", 400},
      {"push/raw", R"({"hex": "53041"})", 400},
      {"push/raw", R"({"hex": "53041B", "split": [3]})", 400},
      {"push/raw", R"({"hex": "53041B", "split": [2, 1]})", 400},
      {"push/listeners", R"({"modes": ["bogus"]})", 400},
      {"push/listeners", R"({"modes": []})", 400},
      {"push/access-points", R"({"nypIPs": 5})", 400},
      {"answer", R"({"path": "/_control/reset"})", 400},
      {"answer", R"({"path": "/x", "status": 42})", 400},
      {"answer", R"({"path": "/x", "truncateAt": -1})", 400},
      {"tickets", R"({"specialCharacters": "yes"})", 400},
      {"update", R"({"versionNumber": 2, "chunked": 1})", 400},
      {"portrait", R"({"enterprise": "demo", "account": "alice"})", 400},
      {"no-such-action", "{}", 404},
  };
  for (const Case& c : cases) {
    Json::Value answer;
    EXPECT_EQ(Control(c.action, c.body, &answer), c.status) << c.action << " " << c.body;
    EXPECT_TRUE(answer["error"].isString()) << c.action;
  }
  httplib::Client client("127.0.0.1", server_->HttpPort());
  // GET on an action that takes a body answers 405.
  auto get = client.Get("/_control/counts");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto unknownSession = client.Get("/_control/captcha?session=nope");
  ASSERT_TRUE(unknownSession);
  EXPECT_EQ(unknownSession->status, 404);
  // A refused action changed nothing: alice still signs in and has her counts.
  DevClient alice = Client();
  alice.SignIn("demo", "alice", "demo123");
  EXPECT_EQ(alice.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["value"]["planCount"]
                .asInt(),
            0);
}

// Each request differs from what the client sends in one field; the service refuses it.
TEST_F(DevHttpServerTest, ServicePathsRefuseRequestsThatLackWhatTheClientSends) {
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  // renew lacks deviceID and _vn on purpose; the cases add one of them.
  const std::string renew = "/P/Authorize/GetNewTicket?oldtid=" + value["ticketID"].asString() +
                            "&oldticket=" + value["ticket"].asString();
  const httplib::Params form = {{"enterprise", "demo"},
                                {"account", "alice"},
                                {"password", "demo123"},
                                {"versionNumber", "1"},
                                {"deviceID", "{DEVICE-1}"}};
  // Copies the valid form with one field removed, or with its value replaced when a replacement is
  // given. The text <drop> marks removal.
  auto without = [&](const std::string& key, const std::string& replacement = "<drop>") {
    httplib::Params out;
    for (const auto& [k, v] : form) {
      if (k != key) {
        out.emplace(k, v);
      } else if (replacement != "<drop>") {
        out.emplace(k, replacement);
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string target;
    std::optional<httplib::Params> form;  // POST when set
  };
  const Case cases[] = {
      {"sign-in without _vn", "/P/Authorize/Login", form},
      {"sign-in with _vn not a number", "/P/Authorize/Login?_vn=x", form},
      {"sign-in without deviceID", "/P/Authorize/Login?_vn=1", without("deviceID")},
      {"sign-in with an empty deviceID", "/P/Authorize/Login?_vn=1", without("deviceID", "")},
      {"sign-in without versionNumber", "/P/Authorize/Login?_vn=1", without("versionNumber")},
      {"sign-in with a text versionNumber", "/P/Authorize/Login?_vn=1",
       without("versionNumber", "1.0")},
      {"sign-in without password", "/P/Authorize/Login?_vn=1", without("password")},
      {"captcha without _", "/Account/GetCodeImg?enterprise=demo&account=alice", {}},
      {"renewal without deviceID", renew + "&_vn=1", {}},
      {"renewal without _vn", renew + "&deviceID=%7BDEVICE-1%7D", {}},
      {"reminders without feedID", "/P/GlobalInfo/GetRemindGlobalInfo?_vn=1", {}},
      {"reminders without _vn", "/P/GlobalInfo/GetRemindGlobalInfo?feedID=0", {}},
      {"log-off without _vn", "/P/Authorize/LogOff", {}},
      {"update query without versionNumber", "/p/Authorize/CheckUpgrade", {}},
  };
  for (const Case& c : cases) {
    // Cases with a form are posted and the rest fetched with GET; each must answer 400.
    auto answer = c.form ? client.PostForm(c.target, *c.form) : client.Get(c.target);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400) << c.name;
  }
  // None of them signed anyone in or out: the session still holds its ticket.
  EXPECT_TRUE(
      client.GetJson("/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1")["isAuthorized"].asBool());
}

TEST_F(DevHttpServerTest, RenewalNeedsTheTicketsCookieSessionAndDevice) {
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  // Renews the sign-in ticket from a given client and device.
  auto renew = [&](DevClient& from, const std::string& device) {
    return from
        .GetJson("/P/Authorize/GetNewTicket?deviceID=" + device +
                 "&oldtid=" + value["ticketID"].asString() +
                 "&oldticket=" + value["ticket"].asString() + "&_vn=1")["success"]
        .asBool();
  };
  DevClient stranger = Client();
  // stranger has no cookie session, and the wrong device is refused even with the right session.
  // Neither refusal spends the ticket, since the last renewal succeeds.
  EXPECT_FALSE(renew(stranger, "%7BDEVICE-1%7D")) << "no cookie";
  EXPECT_FALSE(renew(client, "%7BDEVICE-2%7D")) << "another device";
  EXPECT_TRUE(renew(client, "%7BDEVICE-1%7D"));
}

TEST_F(DevHttpServerTest, TicketsWithSpecialCharactersWorkOnlyWhenEscaped) {
  // specialCharacters makes the tickets contain characters that are special in addresses.
  ASSERT_EQ(Control("tickets", R"({"specialCharacters": true})"), 200);
  DevClient client = Client();
  const Json::Value value = client.SignIn("demo", "alice", "demo123")["value"];
  const std::string ticketID = value["ticketID"].asString();
  const std::string ticket = value["ticket"].asString();
  for (const std::string& text : {ticketID, ticket}) {
    EXPECT_NE(text.find_first_of("+/=&%#;"), std::string::npos) << text;
  }
  auto renew = [&](const std::string& id, const std::string& text) {
    auto answer = client.Get("/P/Authorize/GetNewTicket?deviceID=%7BDEVICE-1%7D&oldtid=" + id +
                             "&oldticket=" + text + "&_vn=1");
    return answer && answer->status == 200 && parseJson(answer->body)["success"].asBool();
  };
  // Sent raw, characters such as + or & change how the query is split or decoded, so the ticket no
  // longer matches.
  EXPECT_FALSE(renew(ticketID, ticket)) << "unescaped";
  // Escaped with the library's query encoder, the same ticket renews; the first attempt did not
  // spend it.
  EXPECT_TRUE(renew(httplib::detail::encode_query_param(ticketID),
                    httplib::detail::encode_query_param(ticket)));
}

TEST_F(DevHttpServerTest, RawAnswersTakeTheNextRequestsOfAPath) {
  DevClient client = Client();
  client.SignIn("demo", "alice", "demo123");
  const std::string remind = "/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1";
  struct Case {
    const char* name;
    std::string control;
    int status;
    std::string body;
    const char* contentType;
  };
  // A JSON body is written compactly, with its keys in sorted order, and sent as JSON. A text body
  // is sent as it is, with text/plain unless contentType is given. The status defaults to 200.
  const Case cases[] = {
      {"lenient success", R"({"body": {"success": 1, "isAuthorized": "yes", "value": {}}})", 200,
       R"({"isAuthorized":"yes","success":1,"value":{}})", "application/json; charset=utf-8"},
      {"not JSON", R"({"body": "<html>busy</html>", "contentType": "text/html"})", 200,
       "<html>busy</html>", "text/html"},
      {"an error status", R"({"status": 500, "body": "oops"})", 500, "oops",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The path is added to each case's control body before it is sent.
    Json::Value control = parseJson(c.control);
    control["path"] = "/P/GlobalInfo/GetRemindGlobalInfo";
    ASSERT_EQ(Control("answer", writeJson(control)), 200) << c.name;
    auto answer = client.Get(remind);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.contentType) << c.name;
  }
  // Two requests take a count of 2, the third is answered normally again.
  ASSERT_EQ(Control("answer", R"({"path": "/P/GlobalInfo/GetRemindGlobalInfo", "count": 2,
                                  "body": "x"})"),
            200);
  EXPECT_EQ(client.Get(remind)->body, "x");
  EXPECT_EQ(client.Get(remind)->body, "x");
  EXPECT_TRUE(client.GetJson(remind)["isAuthorized"].asBool());
  // A body cut short: the announced length is not met and the client sees a failure.
  ASSERT_EQ(Control("answer", R"({"path": "/P/GlobalInfo/GetRemindGlobalInfo",
                                  "body": "0123456789", "truncateAt": 4})"),
            200);
  // Content-Length announces 10 bytes and only 4 follow, so the client either fails or gets fewer
  // than 10.
  auto cut = client.Get(remind);
  EXPECT_TRUE(!cut || cut->body.size() < 10);
}

TEST_F(DevHttpServerTest, CountsCanBeAnyJsonTheServiceMightSend) {
  DevClient client = Client();
  client.SignIn("demo", "alice", "demo123");
  // Values no client would expect (a fraction, a negative count, duplicate and non-object reminder
  // entries) are passed through as they are.
  const std::string raw =
      R"({"replyCountToMe": 2.5, "planCount": -3,
          "remindInfos": [{"value": 26, "value1": 1}, {"value": 26, "value1": 4}, 7, null]})";
  ASSERT_EQ(Control("counts", R"({"enterprise": "demo", "account": "alice", "event": "",
                                  "raw": )" +
                                  raw + "}"),
            200);
  const std::string remind = "/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=1";
  // The whole value equals the raw JSON.
  EXPECT_EQ(client.GetJson(remind)["value"], parseJson(raw));
  // raw null returns to the structured counts, whose answer again has the generated message array.
  ASSERT_EQ(
      Control("counts", R"({"enterprise": "demo", "account": "alice", "event": "", "raw": null})"),
      200);
  EXPECT_TRUE(client.GetJson(remind)["value"]["shortMessage"]["newMessages"].isArray());
}

TEST_F(DevHttpServerTest, PackagesCanComeChunkedOrThroughARedirect) {
  Json::Value answer;
  // packageText gives the package as plain text; chunked and redirect are both set.
  ASSERT_EQ(Control("update", R"({"versionNumber": 3, "version": "1.0.0.3",
                                  "packageText": "PACKAGE BYTES", "chunked": true,
                                  "redirect": true})",
                    &answer),
            200);
  const std::string url = answer["packageUrl"].asString();
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->HttpPort());
  // The package name is formed from the version number, and the offered URL goes through the
  // redirect path.
  ASSERT_EQ(url, base + "/packages/redirect/QuillonSetup-3.bin");
  DevClient client = Client();
  auto xml = client.Get("/p/Authorize/CheckUpgrade?versionNumber=1");
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->body.find("<packageUrl>" + url + "</packageUrl>"), std::string::npos);

  // A plain client does not follow redirects, so the 302 and its Location are visible.
  httplib::Client plain("127.0.0.1", server_->HttpPort());
  auto redirect = plain.Get(url.substr(base.size()));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), base + "/packages/QuillonSetup-3.bin");
  auto package = plain.Get("/packages/QuillonSetup-3.bin");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "PACKAGE BYTES");
  // Chunked transfer leaves out Content-Length.
  EXPECT_FALSE(package->has_header("Content-Length"));
  EXPECT_EQ(package->get_header_value("Transfer-Encoding"), "chunked");
}

TEST_F(DevHttpServerTest, JournalKeepsNoRefusedBodyNoLongValueAndNoBadUtf8) {
  httplib::Client client("127.0.0.1", server_->HttpPort());
  // 8 MiB, far above the 1 MiB the service paths take.
  const std::string huge(8 * 1024 * 1024, 'a');
  auto refused = client.Post("/P/Authorize/Login?_vn=1", "password=" + huge,
                             "application/x-www-form-urlencoded");
  // The answer comes before the body is read; the client may fail to send the rest first.
  EXPECT_TRUE(!refused || refused->status == 413);
  // A second client, because the first connection was closed after the refusal.
  httplib::Client second("127.0.0.1", server_->HttpPort());
  // %FF%FE are bytes that are not valid UTF-8, and the 6000-byte password is longer than the
  // journal keeps.
  auto accepted =
      second.Post("/P/Authorize/Login?_vn=1",
                  "enterprise=demo&account=%FF%FEalice&password=" + std::string(6000, 'p') +
                      "&versionNumber=1&deviceID=D",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  httplib::Client control("127.0.0.1", server_->HttpPort());
  auto text = control.Get("/_control/received");
  ASSERT_TRUE(text);
  // Neither the refused 8 MiB nor the long password grows the journal past 16 KiB.
  EXPECT_LT(text->body.size(), 16u * 1024);
  const Json::Value requests = parseJson(text->body)["requests"];
  ASSERT_EQ(requests.size(), 2u);
  // The refused request is still journalled, with 413 and an empty form.
  EXPECT_EQ(requests[0]["status"].asInt(), 413);
  EXPECT_TRUE(requests[0]["form"].empty());
  // The two invalid bytes come back as two replacement sequences before alice, so the journal
  // stays valid UTF-8.
  EXPECT_EQ(requests[1]["form"]["account"].asString(),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "alice");
  const std::string password = requests[1]["form"]["password"].asString();
  // The kept password starts with 4096 of its p characters and carries a marker giving the full
  // length of 6000 bytes.
  EXPECT_EQ(password.rfind(std::string(4096, 'p'), 0), 0u);
  EXPECT_NE(password.find("[cut, 6000 bytes in all]"), std::string::npos);
}

}  // namespace
}  // namespace devserver::testing
