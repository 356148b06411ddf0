// The built koch on port 3000, with curl and raw sockets as its clients.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/process.h"

namespace {

namespace fs = std::filesystem;
using testing_http::Connection;
using testing_process::Child;

// Runs the built program as a child process on port 3000 and compares what it sends with literal
// heads and bodies. Koch owns the process. Requests go through curl, or over a raw Connection
// where they are malformed, pipelined or must show that the server closes. Curl splits the output
// into head and body, and MaskDate blanks the date so that whole heads can be compared as text.
// The port is fixed and shared, so one server must be gone before the next test starts, and the
// tests cannot run in parallel.
constexpr uint16_t kPort = 3000;

// The greeting, line by line as it is meant to be.
const std::string kGreeting =
    "\n"
    "      <!doctype html>\n"
    "      <title>Pagina pippo</title>\n"
    "      <h1>Pippo</h1>\n"
    "      <p>Sono pippo e sono qui per prendermi cura di te&hellip;\n"
    "      <p>Questo \u00e8 un altro <b>paragrafo</b>\n"
    "\n"
    "      <p><img src=\"/pluto\">\n"
    "    ";

// Opens a connection and drops it at once without sending, so a running koch sees one silent
// client per call.
bool PortAnswers() {
  Connection c(kPort);
  return c.ok();
}

// A koch that runs for one test: started, then waited for until it answers.
class Koch {
 public:
  // The start-up line is printed even when the port cannot be taken, so reading it does not prove
  // that koch serves. The loop therefore tries to connect up to 500 times, 10 ms apart, and gives
  // up silently; callers notice through their own checks.
  explicit Koch(const std::string& program = KOCH_PATH, std::vector<std::string> args = {}) {
    child_ = std::make_unique<Child>(program, testing_process::Options{.args = std::move(args)});
    startup_ = child_->ReadLine(5000);
    for (int i = 0; i < 500 && !PortAnswers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Runs also after a test has called Stop() itself, so Child::Stop() has to accept a second call.
  ~Koch() { child_->Stop(); }
  const std::string& StartupLine() const { return startup_; }
  std::string Stop() { return child_->Stop(); }

 private:
  std::unique_ptr<Child> child_;
  std::string startup_;
};

struct CurlResult {
  std::string head;  // status line and fields, CRLF kept
  std::string body;
};

// One request through curl; --path-as-is keeps dot segments as typed.
CurlResult Curl(std::vector<std::string> args) {
  const bool head = !args.empty() && args[0] == "-I";  // curl prints a HEAD reply's head itself
  std::vector<std::string> all = {"-s", "--path-as-is"};
  // Sends the head and then the body to standard output, so that one captured string holds both.
  if (!head) all.insert(all.end(), {"-D", "-", "-o", "-"});
  all.insert(all.end(), args.begin(), args.end());
  const auto r = testing_process::Run(CURL_PATH, {.args = all});
  CurlResult c;
  // The first blank line ends the head, so a later one inside a binary body does no harm. Without
  // a blank line, all the output counts as head and the body stays empty.
  const size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) {
    c.head = r.out;
    return c;
  }
  // Adding 2 keeps the CRLF of the last field; adding 4 below skips the blank line as well.
  c.head = r.out.substr(0, end + 2);
  c.body = r.out.substr(end + 4);
  return c;
}

std::string Url(const std::string& path) { return "http://localhost:3000" + path; }

// Replaces only a date of the exact HTTP form, such as "Mon, 02 Jan 2006 15:04:05 GMT". A date in
// another form stays as it is and makes the comparison fail, so the form is tested too.
std::string MaskDate(const std::string& head) {
  static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(head, kDate, "Date: D\r\n");
}

class KochProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // A server left over on the port would answer in place of the koch under test, and the results
    // would say nothing about it.
    ASSERT_FALSE(PortAnswers()) << "port 3000 is taken before the test";
    koch_ = std::make_unique<Koch>();
    ASSERT_TRUE(PortAnswers());
  }
  void TearDown() override { koch_.reset(); }
  std::unique_ptr<Koch> koch_;
};

TEST_F(KochProgramTest, PrintsTheStartupLine) {
  EXPECT_EQ(koch_->StartupLine(), "Listening on http://localhost:3000\n");
}

TEST_F(KochProgramTest, ServesTheGreetingPage) {
  // Ties the literal 220 in the expected heads to the text above: whoever edits the greeting has
  // to change both.
  ASSERT_EQ(kGreeting.size(), 220u);
  static const struct {
    const char* name;
    std::vector<std::string> args;
  } kCases[] = {
      {"GET", {Url("/pippo")}},
      {"query", {Url("/pippo?a=1&b")}},
      {"percent-encoded path", {Url("/pipp%6F")}},
      {"POST with a body", {"--data-binary", "ciao=1", Url("/pippo")}},
      {"PUT", {"-X", "PUT", Url("/pippo")}},
      {"HTTP/1.0", {"-0", Url("/pippo")}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const CurlResult r = Curl(tc.args);
    // HTTP/1.0 without keep-alive: the server closes after the reply and says so.
    const std::string connection = tc.args.front() == "-0" ? "Connection: close\r\n" : "";
    // The status line is cut off before comparing. The offset comes from the unmasked head, which
    // is valid because the Date field comes after the status line.
    EXPECT_EQ(MaskDate(r.head).substr(r.head.find("\r\n")),
              "\r\n" + connection + "Content-Length: 220\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n");
    EXPECT_EQ(r.body, kGreeting);
  }
  // "-I" has to be the first argument, since Curl() looks only there to tell a HEAD request.
  const CurlResult head = Curl({"-I", Url("/pippo")});
  EXPECT_EQ(MaskDate(head.head),
            "HTTP/1.1 200 OK\r\nContent-Length: 220\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n");
  EXPECT_EQ(head.body, "");
}

TEST_F(KochProgramTest, UnknownPathsGetNotFound) {
  // Matching is exact in case and trailing slash. The last path decodes to "/pippo/" and is
  // refused just like the plain one.
  for (const char* path : {"/", "/pippo/", "/PIPPO", "/koch.PNG", "/pluto/x", "/%70ippo%2F"}) {
    SCOPED_TRACE(path);
    const CurlResult r = Curl({Url(path)});
    EXPECT_EQ(MaskDate(r.head),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: D\r\nX-Content-Type-Options: nosniff\r\n");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  const CurlResult head = Curl({"-I", Url("/nothing")});
  // A HEAD reply still gives the length of the body that a GET would get.
  EXPECT_NE(head.head.find("\r\nContent-Length: 19\r\n"), std::string::npos);
  EXPECT_EQ(head.body, "");
}

TEST_F(KochProgramTest, NonCanonicalPathsRedirect) {
  // The path is decoded, cleaned and encoded again, in that order. "/x/..%2F%2Fevil.example"
  // becomes "/x/..//evil.example", then "/evil.example"; a Location starting with two slashes
  // would name another host. The query is carried over unchanged.
  static const struct {
    const char* path;
    const char* location;
  } kCases[] = {
      {"//pippo", "/pippo"},
      {"/./pippo", "/pippo"},
      {"/x/../pippo", "/pippo"},
      {"//pippo?a=1", "/pippo?a=1"},
      {"/../../koch.png", "/koch.png"},
      {"/a%0d%0aX:%20y/b/..", "/a%0D%0AX:%20y"},
      {"/%5Cevil.example/x/..", "/%5Cevil.example"},
      {"/%2F%2Fevil.example/..", "/"},
      {"/x/..%2F%2Fevil.example", "/evil.example"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.path);
    const CurlResult r = Curl({Url(tc.path)});
    const std::string loc = tc.location;
    const std::string body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(MaskDate(r.head), "HTTP/1.1 301 Moved Permanently\r\nContent-Length: " +
                                    std::to_string(body.size()) +
                                    "\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\nLocation: " + loc +
                                    "\r\n");
    EXPECT_EQ(r.body, body);
    // The encoded CR LF in one of the paths must stay encoded in Location; written raw, it would
    // start a field named X.
    EXPECT_EQ(r.head.find("\nX:"), std::string::npos);
  }
  // A check that does not depend on the formula above: 35 fixed characters plus the 6 of "/pippo"
  // make 41.
  EXPECT_EQ(Curl({Url("//pippo")}).body.size(), 41u);
}

TEST_F(KochProgramTest, KochPictureIsChunkedToHttp11AndBareToHttp10) {
  const CurlResult r11 = Curl({Url("/koch.png")});
  EXPECT_EQ(MaskDate(r11.head),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nDate: D\r\nTransfer-Encoding: chunked\r\n");
  ASSERT_GT(r11.body.size(), 2048u);
  EXPECT_EQ(r11.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  const CurlResult r10 = Curl({"-0", Url("/koch.png")});
  EXPECT_EQ(MaskDate(r10.head), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/png\r\nDate: D\r\n");
  // curl has already removed the chunk framing, so both bodies are the bare picture and must match
  // byte for byte.
  EXPECT_EQ(r10.body, r11.body);

  const CurlResult head = Curl({"-I", Url("/koch.png")});
  EXPECT_EQ(MaskDate(head.head), "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nDate: D\r\n");

  // HTTP/1.0 without a length: the connection ends the body.
  Connection c(kPort);
  // Asks for keep-alive on purpose: with neither a length nor chunks, koch has to close all the
  // same, or the client could not tell where the picture ends.
  c.Send("GET /koch.png HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto raw = c.ReadReply();
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->HasLength);
  EXPECT_EQ(raw->Body, r11.body);
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(KochProgramTest, TwentyClientsAtOnceGetTheSamePicture) {
  const std::string one = Curl({Url("/koch.png")}).body;
  ASSERT_GT(one.size(), 2048u);
  // Sized before the threads start and not resized afterwards, so each thread writes its own
  // element without a lock.
  std::vector<std::string> got(20);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto r = testing_http::Get(kPort, "GET /koch.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
      // A failed request leaves its element empty, which the comparison after the joins reports,
      // as the reference is longer than 2048 bytes.
      if (r) got[i] = r->Body;
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == one);
}

TEST_F(KochProgramTest, ServesTheStoredPictureAsPng) {
  const CurlResult r = Curl({Url("/pluto")});
  EXPECT_EQ(r.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(r.head.find("\r\nContent-Type: image/png\r\n"), std::string::npos);
  EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(KochProgramTest, LayerRepliesOnItsOwn) {
  static const struct {
    std::string request;
    int status;
  } kCases[] = {
      {"GET /pippo HTTP/1.1\r\n\r\n", 400},
      {"GET /pippo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /pippo HTTP/3.0\r\nHost: a\r\n\r\n", 505},
      {"GET /pippo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET /pippo HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n", 417},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"GET /pippo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET /pipp%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  // Each request gets a new connection, because koch closes after an error reply.
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.request);
    Connection c(kPort);
    c.Send(tc.request);
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(r->Field("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
  Connection c(kPort);
  // Both requests go out in one write. The empty OPTIONS reply must leave the connection open and
  // the second request intact.
  c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET /pippo HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto options = c.ReadReply();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Status, 200);
  EXPECT_EQ(options->Field("Content-Length"), "0");
  const auto next = c.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, kGreeting);
}

// Uses no fixture, since KochProgramTest would start a koch that holds the port itself.
TEST(KochStartupTest, APortInUseEndsTheProgramAfterTheStartupLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // SO_REUSEADDR lets the bind succeed while closed connections of earlier tests still linger on
  // the port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 3000 is taken";
  // Listening matters: on Linux, two sockets with SO_REUSEADDR can bind the same port as long as
  // neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto r = testing_process::Run(KOCH_PATH);
  ::close(fd);
  EXPECT_EQ(r.out, "Listening on http://localhost:3000\n");
  EXPECT_EQ(r.exit_code, 1);
  // The dot does not match a newline, so this accepts exactly one line of error output.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("koch: .+\n"))) << r.err;
}

// A koch whose picture the test controls.
class ReplaceablePictureTest : public testing::Test {
 protected:
  // Clears what an earlier run may have left, but starts no koch: each test starts its own with
  // the picture's path.
  void SetUp() override {
    ASSERT_FALSE(PortAnswers()) << "port 3000 is taken before the test";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The test's local Koch is destroyed before this runs, so the directory goes only after the
  // server has stopped.
  void TearDown() override { fs::remove_all(dir_); }

  // Gives an empty string when the file cannot be opened, so callers check the size.
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Overwrites the file in place. The stream closes on return, so the next request finds the bytes
  // written.
  static void Write(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
  }

  const fs::path dir_ = TMP_PICTURE_DIR;
  const fs::path picture_ = fs::path(TMP_PICTURE_DIR) / "neve.png";
};

TEST_F(ReplaceablePictureTest, PicturesThatCannotBeServedGetA500) {
  const std::string png = Read(BUNDLED_PICTURE);
  ASSERT_GT(png.size(), 100u);
  static const struct {
    const char* name;
    int kind;  // 0: missing, 1: directory, 2: bytes
    std::string bytes;
  } kCases[] = {
      {"no file", 0, ""},
      {"a directory", 1, ""},
      {"a JPEG", 2, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20)},
      {"a GIF", 2, "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
      {"a PNG cut short", 2, png.substr(0, png.size() / 2)},
      {"an empty file", 2, ""},
  };
  // One koch serves all the cases and starts before the picture exists, so the file has to be
  // looked up per request, not at start-up.
  Koch koch(KOCH_WITH_OPTIONS_PATH, {"--picture", picture_.string()});
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // Removes a file or a directory alike, so no case sees the one before it; kind 0 needs nothing
    // more.
    fs::remove_all(picture_);
    if (tc.kind == 1) fs::create_directory(picture_);
    if (tc.kind == 2) Write(picture_, tc.bytes);
    const CurlResult r = Curl({Url("/pluto")});
    // Even the PNG cut in half gets a clean 500, so decoding has to finish before the head is
    // sent.
    EXPECT_EQ(MaskDate(r.head),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 26\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nX-Content-Type-Options: nosniff\r\n");
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
  }
  // Extra bytes after the end are ignored.
  fs::remove_all(picture_);
  Write(picture_, png + "trailing bytes");
  const CurlResult ok = Curl({Url("/pluto")});
  EXPECT_EQ(ok.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(ok.body, Curl({Url("/pluto")}).body);
  EXPECT_EQ(koch.Stop(), "") << "nothing is logged";
}

TEST_F(ReplaceablePictureTest, AReplacedPictureIsServedInItsNewForm) {
  Koch koch(KOCH_WITH_OPTIONS_PATH, {"--picture", picture_.string()});
  fs::copy_file(BUNDLED_PICTURE, picture_);
  const CurlResult first = Curl({Url("/pluto")});
  ASSERT_EQ(first.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");

  // The koch picture, served back by the same server, as the new file.
  const std::string koch_png = Curl({Url("/koch.png")}).body;
  // A second valid picture that is sure to differ from the bundled one, written while koch keeps
  // running.
  Write(picture_, koch_png);
  const CurlResult second = Curl({Url("/pluto")});
  ASSERT_EQ(second.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // Fails if koch goes on serving the picture it read for the first request.
  EXPECT_NE(second.body, first.body);
  // Our own output decodes and re-encodes to itself.
  EXPECT_EQ(second.body, koch_png);
}

}  // namespace
