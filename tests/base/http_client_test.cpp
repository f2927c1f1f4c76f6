#include "base/http_client.h"

#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fakes/loopback_server.h"
#include "support/temp_home.h"

namespace orvi::base {
namespace {

using namespace std::chrono_literals;
using orvi::testing::LoopbackServer;

Deadline in(std::chrono::milliseconds d) {
  return SteadyClock::now() + d;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.deadline = in(20s);
  return r;
}

HttpError::Kind failureKind(const HttpClient& client, const HttpRequest& request) {
  try {
    client.Send(request);
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the request did not fail";
  return HttpError::Kind::Failed;
}

std::string failureText(const HttpClient& client, const HttpRequest& request) {
  try {
    client.Send(request);
  } catch (const HttpError& e) {
    return e.what();
  }
  ADD_FAILURE() << "the request did not fail";
  return "";
}

class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  HttpClient client_;

  // A route that answers 200 with `body`.
  void answer(const std::string& method, const std::string& path, const std::string& body) {
    server_.Route(method, path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/plain");
    });
  }

  // A route that redirects with `status` to `location`.
  void redirect(LoopbackServer& from, const std::string& path, int status,
                std::function<std::string()> location) {
    from.Route("GET", path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location());
    });
    from.Route("POST", path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location());
    });
  }
};

TEST_F(HttpClientTest, GivesStatusHeadersAndBody) {
  server_.Route("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("hi there", "text/plain");
  });

  HttpResponse got = client_.Send(get(server_.Url("/hello")));

  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.headers.Get("x-reply"), "yes");
  EXPECT_EQ(got.body, "hi there");
  EXPECT_FALSE(got.body_cut);
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponse) {
  server_.Route("GET", "/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });

  HttpResponse got = client_.Send(get(server_.Url("/gone")));

  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "busy");
}

TEST_F(HttpClientTest, SendsTheBodyWithMergedAndCleanedHeaders) {
  answer("PUT", "/put", "ok");
  HttpRequest req = get(server_.Url("/put"));
  req.method = "PUT";
  req.body = R"({"a":1})";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Add("X-Token", "first");
  req.headers.Add("x-token", "second");
  req.headers.Add("Bad Name", "dropped");
  req.headers.Add("", "dropped");
  req.headers.Add("X-Split", "a\r\nInjected: yes");
  req.headers.Add("X-Lf", "a\nb");
  req.headers.Add("X-Nul", std::string("a\0b", 3));

  ASSERT_EQ(client_.Send(req).status, 200);

  ASSERT_EQ(server_.Requests().size(), 1u);
  const LoopbackServer::Seen seen = server_.Requests()[0];
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.HeaderCount("X-Token"), 1u);
  EXPECT_EQ(seen.Header("X-Token"), "second");
  for (const char* dropped : {"Bad Name", "X-Split", "Injected", "X-Lf", "X-Nul", "Expect"}) {
    EXPECT_EQ(seen.HeaderCount(dropped), 0u) << dropped;
  }
}

TEST_F(HttpClientTest, ABodyWithoutATypeIsNotCalledAForm) {
  answer("POST", "/post", "ok");
  HttpRequest req = get(server_.Url("/post"));
  req.method = "POST";
  req.body = "raw";

  client_.Send(req);

  EXPECT_EQ(server_.Requests().at(0).HeaderCount("Content-Type"), 0u);
}

TEST_F(HttpClientTest, MultipartFormCarriesFieldsAndFiles) {
  answer("POST", "/upload", "ok");
  HttpRequest req = get(server_.Url("/upload"));
  req.method = "POST";
  req.headers.Set("Content-Type", "application/json");  // replaced by the form's own
  const std::string audio("RIFF\0\x01\x02 bytes", 13);
  req.parts = {{"file", audio, "voice.webm", ""},
               {"model", "whisper-1", "", ""},
               {"meta", "{}", "", "application/json"}};

  ASSERT_EQ(client_.Send(req).status, 200);

  const LoopbackServer::Seen seen = server_.Requests().at(0);
  EXPECT_TRUE(seen.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(seen.files.count("file"), 1u);
  const httplib::MultipartFormData& file = seen.files.find("file")->second;
  EXPECT_EQ(file.content, audio);
  EXPECT_EQ(file.filename, "voice.webm");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(seen.files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(seen.files.find("model")->second.filename, "");
  EXPECT_EQ(seen.files.find("meta")->second.content_type, "application/json");
}

// Serves "one", "two" and "three" as separate chunks.
class StreamingTest : public HttpClientTest {
 protected:
  void SetUp() override {
    server_.Route("GET", "/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kind", "pieces");
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : {"one", "two", "three"}) sink.write(piece, std::strlen(piece));
        sink.done();
        return true;
      });
    });
  }
};

TEST_F(StreamingTest, PiecesArriveInOrderWithTheHead) {
  std::string streamed;
  long status_seen = 0;
  HttpRequest req = get(server_.Url("/stream"));
  req.on_body = [&](const HttpResponse& head, std::string_view chunk) {
    status_seen = head.status;
    EXPECT_EQ(head.headers.Get("X-Kind"), "pieces");
    streamed += chunk;
    return true;
  };

  HttpResponse got = client_.Send(req);

  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(streamed, "onetwothree");
  EXPECT_EQ(got.body, "");
}

TEST_F(StreamingTest, TheSinkCanStopReadingWithoutAnError) {
  int calls = 0;
  HttpRequest req = get(server_.Url("/stream"));
  req.on_body = [&](const HttpResponse&, std::string_view) { return ++calls < 1; };

  HttpResponse got = client_.Send(req);

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.status, 200);
}

TEST_F(StreamingTest, AnExceptionOfTheSinkReachesTheCaller) {
  HttpRequest req = get(server_.Url("/stream"));
  req.on_body = [](const HttpResponse&, std::string_view) -> bool {
    throw std::runtime_error("disk full");
  };

  EXPECT_THROW(client_.Send(req), std::runtime_error);
}

TEST_F(HttpClientTest, ABodyBeyondTheLimitIsCut) {
  answer("GET", "/big", std::string(100000, 'x'));
  HttpRequest req = get(server_.Url("/big"));
  req.max_body = 1000;

  HttpResponse got = client_.Send(req);

  EXPECT_EQ(got.body, std::string(1000, 'x'));
  EXPECT_TRUE(got.body_cut);
}

// A handler that keeps the client waiting until the server closes.
class SlowServerTest : public HttpClientTest {
 protected:
  void SetUp() override {
    server_.Route("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
      server_.Pause(60s);
      res.set_content("late", "text/plain");
    });
    server_.Route("GET", "/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        server_.Pause(60s);
        sink.done();
        return true;
      });
    });
    // The first piece, then the connection ends without the rest.
    server_.Route("GET", "/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("first", 5);
        return offset == 0;
      });
    });
  }
};

TEST_F(SlowServerTest, TheDeadlineOrTheClientLimitEndsTheRequest) {
  const struct {
    const char* label;
    HttpClient client;
    Deadline deadline;
  } cases[] = {
      {"the request's deadline", HttpClient(), in(200ms)},
      {"the client's own limit", HttpClient(200ms), in(60s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest req = get(server_.Url("/slow"));
    req.deadline = c.deadline;
    EXPECT_EQ(failureKind(c.client, req), HttpError::Kind::TimedOut);
  }
}

TEST_F(SlowServerTest, AStopRequestEndsTheWaitAtOnce) {
  std::stop_source stop;
  HttpRequest req = get(server_.Url("/slow"));
  req.deadline = in(60s);
  req.stop = stop.get_token();
  std::jthread canceller([&] {
    if (server_.WaitForRequests(1)) stop.request_stop();
  });

  EXPECT_EQ(failureKind(client_, req), HttpError::Kind::Cancelled);
}

TEST_F(SlowServerTest, AFailureInTheBodyFailsOrKeepsWhatCame) {
  HttpRequest req = get(server_.Url("/trickle"));
  req.deadline = in(300ms);
  EXPECT_EQ(failureKind(client_, req), HttpError::Kind::TimedOut);

  // What was kept is checked on a broken body rather than at a deadline,
  // which a loaded machine may reach before the first piece is in.
  req = get(server_.Url("/broken"));
  EXPECT_EQ(failureKind(client_, req), HttpError::Kind::Failed);
  req.partial_body = PartialBody::Keep;
  HttpResponse got = client_.Send(req);

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "first");
  EXPECT_NE(got.body_error.find("transfer closed"), std::string::npos) << got.body_error;
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnlyOnTheirOwnOrigin) {
  LoopbackServer other;
  for (LoopbackServer* s : {&server_, &other}) {
    for (const char* method : {"GET", "POST"}) {
      s->Route(method, "/land", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("landed", "text/plain");
      });
    }
  }
  redirect(server_, "/same-307", 307, [this] { return "/land"; });
  redirect(server_, "/other-307", 307, [&other] { return other.Url("/land?x=1"); });
  redirect(server_, "/other-302", 302, [&other] { return other.Url("/land"); });
  const struct {
    const char* label;
    std::string path;
    LoopbackServer* lands_on;
    const char* method;
    const char* body;
    bool credentials;
  } cases[] = {
      {"same origin, 307", "/same-307", &server_, "POST", "payload", true},
      {"other port, 307", "/other-307", &other, "POST", "payload", false},
      {"other port, 302 after POST", "/other-302", &other, "GET", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = c.lands_on->Requests().size();
    HttpRequest req = get(server_.Url(c.path));
    req.method = "POST";
    req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"},
                   {"Authorization", "Bearer secret-key"},
                   {"X-Api-Key", "secret-key"},
                   {"Mcp-Session-Id", "s-1"},
                   {"User-Agent", "orvi-test"}};

    HttpResponse got = client_.Send(req);

    EXPECT_EQ(got.body, "landed");
    ASSERT_GT(c.lands_on->Requests().size(), before);
    const LoopbackServer::Seen seen = c.lands_on->Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("User-Agent"), "orvi-test");
    EXPECT_EQ(seen.HeaderCount("Authorization"), c.credentials ? 1u : 0u);
    EXPECT_EQ(seen.HeaderCount("X-Api-Key"), c.credentials ? 1u : 0u);
    EXPECT_EQ(seen.HeaderCount("Mcp-Session-Id"), c.credentials ? 1u : 0u);
  }
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToHttpOrHttps) {
  redirect(server_, "/to", 302, [] { return "ftp://127.0.0.1/file"; });
  redirect(server_, "/to-file", 301, [] { return "file:///etc/passwd"; });
  redirect(server_, "/to-gopher", 307, [] { return "gopher://127.0.0.1/"; });
  redirect(server_, "/loop", 302, [] { return "/loop"; });
  for (const char* path : {"/to", "/to-file", "/to-gopher", "/loop"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failureKind(client_, get(server_.Url(path))), HttpError::Kind::Refused);
  }
  EXPECT_EQ(server_.Requests().size(), 3u + 11u);  // the loop is left after 10 redirects
}

TEST_F(HttpClientTest, HttpsOnlyRefusesARedirectToPlainHttp) {
  LoopbackServer other;
  other.Route("GET", "/land", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  const std::string plain = other.Url("/land");
  const std::string tls = "https://127.0.0.1:" + std::to_string(other.port()) + "/land";
  redirect(server_, "/plain", 302, [plain] { return plain; });
  redirect(server_, "/tls", 302, [tls] { return tls; });
  HttpRequest req = get(server_.Url("/plain"));
  req.redirects = Redirects::HttpsOnly;

  EXPECT_EQ(failureKind(client_, req), HttpError::Kind::Refused);
  EXPECT_TRUE(other.Requests().empty());

  // Followed: the TLS handshake then fails against the plain server.
  req.url = server_.Url("/tls");
  EXPECT_EQ(failureKind(client_, req), HttpError::Kind::Failed);
  EXPECT_TRUE(other.Requests().empty());

  req.url = server_.Url("/plain");
  req.redirects = Redirects::Follow;
  EXPECT_EQ(client_.Send(req).body, "landed");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  const std::string port = std::to_string(server_.port());
  for (const std::string& url :
       std::vector<std::string>{"ftp://127.0.0.1:" + port + "/", "file:///etc/passwd",
                                "gopher://127.0.0.1:" + port + "/",
                                "dict://127.0.0.1:" + port + "/d", "telnet://127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failureKind(client_, get(url)), HttpError::Kind::Refused);
  }
}

// A port on which nothing listens (bound for a moment, then closed).
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, ErrorsNameNeitherPathNorQueryNorHeaderValues) {
  redirect(server_, "/bounce", 302, [] { return "ftp://127.0.0.1/tok-path?code=tok-query"; });
  const std::string dead = "http://user:tok-pass@127.0.0.1:" + std::to_string(closedPort());
  const struct {
    const char* label;
    std::string url;
  } cases[] = {
      {"connection refused", dead + "/bottok-1:AAA/getMe?token=tok-2"},
      {"refused protocol", "gopher://127.0.0.1/tok-path?token=tok-2"},
      {"refused redirect", server_.Url("/bounce?token=tok-2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest req = get(c.url);
    req.headers = {{"Authorization", "Bearer tok-header"}, {"X-Key", "tok-key"}};
    const std::string text = failureText(client_, req);
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
  }
}

// Proxy variables that point at nothing: a request that used them would fail.
class ProxyTest : public ::testing::Test {
 protected:
  orvi::testing::ScopedEnv http_proxy_{"http_proxy", "http://127.0.0.1:9"};
  orvi::testing::ScopedEnv all_proxy_{"ALL_PROXY", "http://127.0.0.1:9"};
  orvi::testing::ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  orvi::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
  LoopbackServer server_;
};

TEST_F(ProxyTest, LoopbackIsNeverProxied) {
  server_.Route("GET", "/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  const std::string port = std::to_string(server_.port());
  server_.Url();
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + port + "/direct",
                                                         "http://localhost:" + port + "/direct"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(HttpClient().Send(get(url)).body, "direct");
  }
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct SelfSigned {
  orvi::testing::TempDir dir;
  std::string cert = dir.Sub("cert.pem");
  std::string key = dir.Sub("key.pem");

  SelfSigned() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509_sign(x509.get(), pkey.get(), EVP_sha256());
    std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert.c_str(), "w"), std::fclose);
    PEM_write_X509(c.get(), x509.get());
    std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key.c_str(), "w"), std::fclose);
    PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
};

TEST(HttpClientTlsTest, AnUntrustedCertificateIsRefused) {
  SelfSigned files;
  LoopbackServer tls(files.cert, files.key);
  tls.Route("GET", "/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("should not be read", "text/plain");
  });

  HttpRequest req = get(tls.Url("/"));
  const std::string text = failureText(HttpClient(), req);

  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  EXPECT_TRUE(tls.Requests().empty());
}

}  // namespace
}  // namespace orvi::base
