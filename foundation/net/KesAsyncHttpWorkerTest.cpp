#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>

#include "KesAsyncHttpPool.h"
#include "KesAsyncHttpWorker.h"
#include "KesHttpTestSupport.h"
#include "KesHttpTransport.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTaskUtil.h"
#include "KesTestSupport.h"
#include "KesTickSource.h"

namespace kes {
namespace {

using namespace kes::test;

std::string bodyOf(const KesHttpResult& result) {
  return std::string(result.GetRawBody().GetCharBuffer() ? result.GetRawBody().GetCharBuffer() : "",
                     result.GetRawBody().Size());
}

TEST(HttpUrlTest, SplitsSchemeHostPortAndPath) {
  struct Case {
    const char16_t* url;
    uint16_t previousPort;
    const char16_t* scheme;
    const char16_t* host;
    uint16_t port;
    const char16_t* path;
  };
  const Case cases[] = {
      {u"https://host/a?b=1", 80, u"https", u"host", 443, u"/a?b=1"},
      {u"host:8080/x", 80, u"http", u"host", 8080, u"/x"},
      {u"http://host", 8080, u"http", u"host", 80, u""},
      {u"HTTPS://Host:8443/p#f", 80, u"HTTPS", u"Host", 8443, u"/p#f"},
      {u"ftp://host/file", 81, u"ftp", u"host", 81, u"/file"},
      {u"http://host:70000/", 80, u"http", u"host", 4464, u"/"},
      {u"http://host:/", 80, u"http", u"host", 0, u"/"},
      {u"://host/x", 80, u"http", u"", 0, u"//host/x"},
  };
  for (const Case& c : cases) {
    http::KesHttpUrlParts parts;
    parts.port = c.previousPort;
    http::splitUrl(c.url, parts);
    EXPECT_EQ(parts.scheme, c.scheme) << KesString(c.url).ToUtf8();
    EXPECT_EQ(parts.host, c.host) << KesString(c.url).ToUtf8();
    EXPECT_EQ(parts.port, c.port) << KesString(c.url).ToUtf8();
    EXPECT_EQ(parts.path, c.path) << KesString(c.url).ToUtf8();
  }
}

TEST(HttpCookieTest, EncodesAndDecodesValues) {
  EXPECT_EQ(http::encodeCookieValue("a b/c-\xE4\xB8\xAD"), "a%20b%2Fc%2D%E4%B8%AD");
  EXPECT_EQ(http::decodeCookieValue("a%2Fb+c%2f%zz%4"), "a/b c/%zz%4");
  const std::string raw = "x y;z=\xC3\xA9%+";
  EXPECT_EQ(http::decodeCookieValue(http::encodeCookieValue(raw)), raw);
}

TEST(HttpCookieTest, ParsesSetCookieHeaders) {
  struct Case {
    const char* header;
    bool parsed;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"sid=abc; Path=/; HttpOnly", true, "sid", "abc"},
      {"sid=", true, "sid", ""},
      {"a=b=c", true, "a", "b=c"},
      {"=value", false, "", ""},
      {"novalue", false, "", ""},
      {"flag; x=1", true, "flag; x", "1"},
  };
  for (const Case& c : cases) {
    std::string name;
    std::string value;
    EXPECT_EQ(http::parseSetCookie(c.header, name, value), c.parsed) << c.header;
    if (c.parsed) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(value, c.value);
    }
  }
}

// Runs inside the process that DesktopProxyComesFromGSettings starts, with its own settings.
TEST(HttpDesktopProxyChild, ReadsTheManualProxy) {
  if (std::getenv("QUILLON_TEST_DESKTOP_PROXY") == nullptr) {
    GTEST_SKIP() << "runs only inside DesktopProxyComesFromGSettings";
  }
  EXPECT_EQ(http::systemProxy(), "http://u%20ser:p%40ss@proxy.test:3128");
  // The settings are opened once; a later change still reaches the next request (the key
  // file store hears of it through the main loop, as the program's own loop runs it).
  ASSERT_EQ(std::system("gsettings set org.gnome.system.proxy.http host later.test && "
                        "gsettings set org.gnome.system.proxy.http use-authentication false"),
            0);
  const uint64_t deadline = tickSource::tickCount64() + 5000;
  while (http::systemProxy() != "http://later.test:3128" && tickSource::tickCount64() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10000);
  }
  EXPECT_EQ(http::systemProxy(), "http://later.test:3128");
}

TEST(HttpProxyTest, DesktopProxyComesFromGSettings) {
  if (std::system("command -v gsettings >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gsettings is not installed";
  }
  // The settings go to a key file of a private folder, never to the user's own settings;
  // a fresh process is needed because a process picks its settings store once.
  TempFolder home;
  std::vector<std::string> variables = {
      "HOME=" + home.path(),
      "XDG_CONFIG_HOME=" + home.path(),
      "GSETTINGS_BACKEND=keyfile",
      "QUILLON_TEST_DESKTOP_PROXY=1",
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(keep)) {
      variables.push_back(std::string(keep) + "=" + value);
    }
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string script =
      "set -e; s=org.gnome.system.proxy;"
      "gsettings set $s mode manual; gsettings set $s.http host proxy.test;"
      "gsettings set $s.http port 3128; gsettings set $s.http use-authentication true;"
      "gsettings set $s.http authentication-user 'u ser';"
      "gsettings set $s.http authentication-password 'p@ss';"
      "exec \"$0\" --gtest_filter=HttpDesktopProxyChild.ReadsTheManualProxy";
  const int status = test::spawnAndWait({"sh", "-c", script, self}, variables);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(HttpPoolTest, SelectsIdleThreadsFirstThenTheLeastLoaded) {
  KesTaskManager::GlobalInitManager();
  destroyGlobalAsyncHttpPool();
  KesAsyncHttpPool& pool = *globalAsyncHttpPool();
  const std::vector<int> keys = pool.ThreadKeys();
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_LT(keys[0], keys[1]);
  ASSERT_LT(keys[1], keys[2]);
  {
    KesAsyncHttpWorker first;
    KesAsyncHttpWorker second;
    KesAsyncHttpWorker third;
    KesAsyncHttpWorker fourth;
    EXPECT_EQ(first.ThreadKey(), keys[0]);
    EXPECT_EQ(second.ThreadKey(), keys[1]);
    EXPECT_EQ(third.ThreadKey(), keys[2]);
    EXPECT_EQ(fourth.ThreadKey(), keys[0]);
  }
  // Every worker gave its load back: the first key is idle again.
  EXPECT_EQ(pool.SelectThreadKey(), keys[0]);
  pool.UnSelectThreadKey(keys[0]);
  destroyGlobalAsyncHttpPool();

  KesAsyncHttpPool empty("Empty", 0);
  EXPECT_EQ(empty.SelectThreadKey(), 0);
}

TEST(HttpPoolTest, GlobalPoolIsCreatedOnceAndCanBeRebuilt) {
  KesTaskManager::GlobalInitManager();
  KesAsyncHttpPool* pool = globalAsyncHttpPool();
  EXPECT_EQ(globalAsyncHttpPool(), pool);
  EXPECT_EQ(pool->ThreadKeys().size(), 3u);
  destroyGlobalAsyncHttpPool();
  destroyGlobalAsyncHttpPool();
  EXPECT_EQ(globalAsyncHttpPool()->ThreadKeys().size(), 3u);
  destroyGlobalAsyncHttpPool();
}

TEST(HttpPoolTest, CookieJarKeepsTheLastValuePerHostInNameOrder) {
  KesAsyncHttpPool pool("Jar", 0);
  pool.SetCookie(u"host", u"b", u"1");
  pool.SetCookie(u"host", u"a", u"2");
  pool.SetCookie(u"host", u"b", u"3");
  pool.SetCookie(u"Host", u"c", u"4");
  const KesArray<KesHttpCookie> cookies = pool.GetCookies(u"host");
  ASSERT_EQ(cookies.GetCount(), 2);
  EXPECT_EQ(cookies[0].name, u"a");
  EXPECT_EQ(cookies[0].value, u"2");
  EXPECT_EQ(cookies[1].name, u"b");
  EXPECT_EQ(cookies[1].value, u"3");
  EXPECT_EQ(pool.GetCookies(u"other").GetCount(), 0);
  for (int i = 0; i < 300; ++i) {
    pool.SetCookie(u"many", KesString::FormatString(u"n%03d", i), u"v");
  }
  EXPECT_EQ(pool.GetCookies(u"many").GetCount(), 256);
}

class HttpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KesTaskManager::GlobalInitManager();
    pool_ = std::make_unique<KesAsyncHttpPool>("Test", 2);
  }
  void TearDown() override { pool_.reset(); }

  // Runs |prepare| on a worker of the test pool and the request from a task of the home
  // thread.
  int Request(const std::function<void(KesAsyncHttpWorker&)>& prepare, KesHttpResult& result) {
    return runTask(home_.key(), [&](KesTask& task) {
      KesAsyncHttpWorker worker(pool_.get());
      prepare(worker);
      const int succeeded = worker.RequestAsync(task, result);
      EXPECT_EQ(KesTaskManager::CurrentThreadKey(), home_.key());
      return succeeded;
    });
  }

  Worker home_;
  std::unique_ptr<KesAsyncHttpPool> pool_;
};

TEST_F(HttpWorkerTest, GetRunsOnThePoolThreadWhileTheCallerThreadGoesOn) {
  LoopbackServer server;
  Gate gate;
  std::string agent;
  std::string method;
  std::string target;
  server.server().Get("/a", [&](const httplib::Request& request, httplib::Response& response) {
    agent = request.get_header_value("User-Agent");
    method = request.method;
    target = request.path + "?" + request.get_param_value("b");
    gate.Wait();
    response.set_content("hello", "text/plain");
  });
  server.Start();
  std::thread releaser([&] {
    gate.WaitEntered();
    // The home thread is free while its task waits for the answer.
    runOn(home_.key(), [] {});
    gate.Open();
  });
  KesHttpResult result;
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(server.Url("/a?b=1")); }, result), 1);
  releaser.join();
  EXPECT_EQ(result.GetStatusCode(), 200u);
  EXPECT_EQ(result.GetBodyLength(), 5u);
  EXPECT_EQ(bodyOf(result), "hello");
  EXPECT_EQ(result.GetWin32Error(), 0u);
  EXPECT_TRUE(result.GetErrorExtInfo().IsEmpty());
  EXPECT_EQ(agent, "KesAsyncHttpWorker");
  EXPECT_EQ(method, "GET");
  EXPECT_EQ(target, "/a?1");
}

TEST_F(HttpWorkerTest, FormIsPostedInKeyOrderAndOnlyUnderTheFormType) {
  LoopbackServer server;
  std::mutex lock;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(request.method + " " + request.get_header_value("Content-Type") + " " +
                   request.body);
    response.set_content("ok", "text/plain");
  };
  server.server().Get("/f", record);
  server.server().Post("/f", record);
  server.Start();
  KesHttpResult result;
  Request(
      [&](KesAsyncHttpWorker& w) {
        w.SetFullUrl(server.Url("/f"));
        w.AppendXFormParam(u"ignored", u"before the type");
        w.SetContentType(HttpContentTypeOfApplicationXFormEncoded);
        w.AppendXFormParam(u"b", u"x y");
        w.AppendXFormParam(u"a", u"1");
        w.AppendXFormParam(u"B", u"&=");
        w.AppendXFormParam(u"b", u"\u4E2D");
      },
      result);
  Request(
      [&](KesAsyncHttpWorker& w) {
        w.SetFullUrl(server.Url("/f"));
        w.SetContentType(HttpContentTypeOfApplicationXFormEncoded);
      },
      result);
  KesBuffer xml;
  xml.AssignString("<a/>", true);
  Request(
      [&](KesAsyncHttpWorker& w) {
        w.SetFullUrl(server.Url("/f"));
        w.SetPostContent(HttpContentTypeOfPlainXml, xml);
      },
      result);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "POST application/x-www-form-urlencoded B=%26%3D&a=1&b=%E4%B8%AD");
  EXPECT_EQ(seen[1], "GET  ");
  EXPECT_EQ(seen[2], "POST plain/xml <a/>");
}

// The cookie lines of a request head, in order.
std::vector<std::string> cookieLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = head.find("\r\nCookie: ", at)) != std::string::npos) {
    at += 10;
    lines.push_back(head.substr(at, head.find("\r\n", at) - at));
  }
  return lines;
}

TEST_F(HttpWorkerTest, CookiesAreEncodedSentAndKeptByThePool) {
  RawServer server(
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=a%2Fb+c; Path=/\r\nSet-Cookie: =skipped\r\n"
      "Set-Cookie: novalue\r\nSet-Cookie: lang=%E4%B8%AD\r\nContent-Length: 0\r\n\r\n");
  KesHttpResult first;
  ASSERT_EQ(Request(
                [&](KesAsyncHttpWorker& w) {
                  w.SetFullUrl(server.Url("/c"));
                  w.SetUsePoolCookie(1);
                  w.AddRequestCookie(KesHttpCookie(u"mine", u"a b"));
                  w.AddRequestCookie(KesHttpCookie(u"bad\r\nX-Injected: 1", u"v"));
                },
                first),
            1);
  ASSERT_EQ(first.CountOfCookies(), 2);
  EXPECT_EQ(first.GetCookieAt(0).name, u"sid");
  EXPECT_EQ(first.GetCookieAt(0).value, u"a/b c");
  EXPECT_EQ(first.GetCookieAt(1).name, u"lang");
  EXPECT_EQ(first.GetCookieAt(1).value, u"\u4E2D");

  KesHttpResult second;
  Request(
      [&](KesAsyncHttpWorker& w) {
        w.SetFullUrl(server.Url("/c"));
        w.SetUsePoolCookie(1);
      },
      second);
  const std::vector<std::string> heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(cookieLines(heads[0]), std::vector<std::string>{"mine=a%20b"});
  EXPECT_EQ(heads[0].find("X-Injected"), std::string::npos);
  EXPECT_EQ(cookieLines(heads[1]), (std::vector<std::string>{"lang=%E4%B8%AD", "sid=a%2Fb%20c"}));
  EXPECT_EQ(pool_->GetCookies(u"127.0.0.1").GetCount(), 2);
}

TEST_F(HttpWorkerTest, ErrorStatusIsAnAnswer) {
  LoopbackServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("nope", "text/plain");
  });
  server.Start();
  KesHttpResult result;
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(server.Url("/missing")); }, result),
            1);
  EXPECT_EQ(result.GetStatusCode(), 404u);
  EXPECT_EQ(bodyOf(result), "nope");
}

// |count| header lines "<prefix><i>=<about 1 KiB>".
std::string manyHeaders(const std::string& prefix, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += prefix + std::to_string(i) + "=" + std::string(1000, 'v') + "\r\n";
  }
  return lines;
}

std::string manyInterimHeads(int count) {
  std::string heads;
  for (int i = 0; i < count; ++i) {
    heads += "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(600, 'p') + "\r\n\r\n";
  }
  return heads;
}

TEST_F(HttpWorkerTest, UntrustedAnswersAreBounded) {
  struct Case {
    const char* name;
    std::string answer;
    int succeeded;
    const char16_t* errorText;
    std::string body;
    int cookies = 0;
  };
  const Case cases[] = {
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nunannounced", 1, u"", ""},
      {"shorter", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", 0,
       u"ErrorOnInternetReadFile", ""},
      {"longer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n1234567890", 1, u"", "12345"},
      {"2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n12345", 0,
       u"ErrorOnInternetReadFile", ""},
      {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 41943040\r\n\r\n12345", 0,
       u"ErrorOnInternetReadFile", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0, u"ErrorOnHttpSendRequest", ""},
      {"endless head", "HTTP/1.1 200 OK\r\n" + manyHeaders("X-Filler: ", 300) + "\r\n", 0,
       u"ErrorOnHttpSendRequest", ""},
      {"endless interim heads", manyInterimHeads(2000) + "HTTP/1.1 200 OK\r\n\r\n", 0,
       u"ErrorOnHttpSendRequest", ""},
      {"cookie flood",
       "HTTP/1.1 200 OK\r\n" + manyHeaders("Set-Cookie: c", 100) + "Content-Length: 2\r\n\r\nok", 1,
       u"", "ok", 64},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer);
    KesHttpResult result;
    EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(server.Url("/")); }, result),
              c.succeeded)
        << c.name;
    EXPECT_EQ(result.GetErrorExtInfo(), c.errorText) << c.name;
    EXPECT_EQ(bodyOf(result), c.body) << c.name;
    EXPECT_EQ(result.GetBodyLength(), c.body.size()) << c.name;
    EXPECT_EQ(result.CountOfCookies(), c.cookies) << c.name;
    if (c.succeeded == 0 && c.errorText == std::u16string(u"ErrorOnInternetReadFile")) {
      EXPECT_EQ(result.GetStatusCode(), 200u) << c.name;
      EXPECT_NE(result.GetWin32Error(), 0u) << c.name;
    }
  }
}

TEST_F(HttpWorkerTest, StalledServerTimesOut) {
  struct Case {
    const char* name;
    std::string answer;
    const char16_t* errorText;
  };
  const Case cases[] = {
      {"no head", "", u"ErrorOnHttpSendRequest"},
      {"body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123",
       u"ErrorOnInternetReadFile"},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer, true);
    tickSource::useManualTicks(1000);
    std::atomic<bool> finished{false};
    std::thread clock([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tickSource::advanceTicks(2000);
      }
    });
    KesHttpResult result;
    EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(server.Url("/")); }, result), 0);
    finished = true;
    clock.join();
    tickSource::useSystemTicks();
    EXPECT_EQ(result.GetErrorExtInfo(), c.errorText) << c.name;
    EXPECT_EQ(result.GetWin32Error(), http::kErrorInternetTimeout) << c.name;
  }
}

TEST_F(HttpWorkerTest, RefusedConnectionFailsTheSend) {
  int port = 0;
  {
    LoopbackServer server;
    server.Start();
    port = server.port();
  }
  KesHttpResult result;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(wide(url)); }, result), 0);
  EXPECT_EQ(result.GetErrorExtInfo(), u"ErrorOnHttpSendRequest");
  EXPECT_EQ(result.GetWin32Error(), http::kErrorInternetCannotConnect);
  EXPECT_EQ(result.IsNoInternet(), 0);
}

TEST_F(HttpWorkerTest, NoNetworkRefusesAllButLoopbackTargets) {
  testing::overrideConnectedState(0);
  ScopedEnv noProxy("http_proxy", std::nullopt);
  ScopedEnv noProxyUpper("HTTP_PROXY", std::nullopt);
  LoopbackServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("up", "text/plain");
  });
  server.Start();
  KesHttpResult remote;
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(u"http://192.0.2.1/"); }, remote), 0);
  KesHttpResult local;
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(server.Url("/")); }, local), 1);
  testing::overrideConnectedState(std::nullopt);
  EXPECT_EQ(remote.IsNoInternet(), 1);
  EXPECT_EQ(remote.GetErrorExtInfo(), u"ErrorOnInternetGetConnectedState");
  EXPECT_EQ(remote.GetStatusCode(), 0u);
  EXPECT_EQ(local.IsNoInternet(), 0);
  EXPECT_EQ(bodyOf(local), "up");
}

TEST_F(HttpWorkerTest, NamedProxyWithPassword) {
  LoopbackServer proxy;
  std::string seenTarget;
  std::string seenAuthorization;
  proxy.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    seenTarget = request.path;
    seenAuthorization = request.get_header_value("Proxy-Authorization");
    if (seenAuthorization != "Basic dXNlcjpzZWNyZXQ=") {
      response.status = 407;
      response.set_header("Proxy-Authenticate", "Basic realm=\"proxy\"");
      response.set_content("auth", "text/plain");
      return;
    }
    response.set_content("through", "text/plain");
  });
  proxy.Start();
  const KesString proxyText = wide("127.0.0.1:" + std::to_string(proxy.port()));

  KesHttpResult refused;
  EXPECT_EQ(Request(
                [&](KesAsyncHttpWorker& w) {
                  w.SetFullUrl(u"http://origin.test:8080/x");
                  w.SetProxySetting(KesHttpProxy{proxyText, u"", u""});
                },
                refused),
            1);
  EXPECT_EQ(refused.GetStatusCode(), 407u);

  KesHttpResult passed;
  EXPECT_EQ(Request(
                [&](KesAsyncHttpWorker& w) {
                  w.SetFullUrl(u"http://origin.test:8080/x");
                  w.SetProxySetting(KesHttpProxy{proxyText, u"user", u"secret"});
                },
                passed),
            1);
  EXPECT_EQ(passed.GetStatusCode(), 200u);
  EXPECT_EQ(bodyOf(passed), "through");
  EXPECT_EQ(seenTarget, "http://origin.test:8080/x");
}

TEST_F(HttpWorkerTest, AutoProxyIsTheSystemProxyExceptForThisMachine) {
  LoopbackServer proxy;
  std::vector<std::string> targets;
  proxy.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    targets.push_back(request.path);
    response.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  LoopbackServer local;
  local.server().Get("/here", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("direct", "text/plain");
  });
  local.Start();
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

  KesHttpResult remote;
  EXPECT_EQ(Request(
                [&](KesAsyncHttpWorker& w) {
                  w.SetFullUrl(u"http://origin.test/x");
                  w.SetUseAutoProxy(1);
                },
                remote),
            1);
  KesHttpResult direct;
  EXPECT_EQ(Request(
                [&](KesAsyncHttpWorker& w) {
                  w.SetFullUrl(local.Url("/here"));
                  w.SetUseAutoProxy(1);
                },
                direct),
            1);
  EXPECT_EQ(bodyOf(remote), "via proxy");
  EXPECT_EQ(bodyOf(direct), "direct");
  EXPECT_EQ(targets, std::vector<std::string>{"http://origin.test/x"});
}

// Writes a self-signed certificate for 127.0.0.1 and its key as PEM files.
void writeSelfSignedIdentity(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* file = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(file, cert);
  std::fclose(file);
  file = std::fopen(keyPath.c_str(), "w");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(HttpWorkerTest, HttpsChecksTheServerCertificate) {
  TempFolder folder;
  writeSelfSignedIdentity(folder / "cert.pem", folder / "key.pem");
  httplib::SSLServer server((folder / "cert.pem").c_str(), (folder / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    served.fetch_add(1);
    response.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  KesHttpResult result;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(Request([&](KesAsyncHttpWorker& w) { w.SetFullUrl(wide(url)); }, result), 0);
  server.stop();
  serving.join();
  EXPECT_EQ(result.GetErrorExtInfo(), u"ErrorOnHttpSendRequest");
  EXPECT_EQ(result.GetWin32Error(), http::kErrorInternetInvalidCa);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(HttpWorkerTest, TaskComesBackToItsThreadWhenTheWorkThrows) {
  const int poolKey = pool_->ThreadKeys()[0];
  const int home = home_.key();
  const bool caught = runTask(home, [&](KesTask& task) {
    try {
      taskUtil::runOnThread(task, poolKey, [&]() -> int {
        EXPECT_EQ(KesTaskManager::CurrentThreadKey(), poolKey);
        throw std::runtime_error("exchange failed");
      });
    } catch (const std::runtime_error&) {
      return KesTaskManager::CurrentThreadKey() == home;
    }
    return false;
  });
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace kes
