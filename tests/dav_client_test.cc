#include "dav/dav_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/process.h"
#include "tests/radicale.h"
#include "tests/test_certificates.h"

namespace lodemig::testing {
namespace {

DavItem calendarItem(const std::string& uid, const std::string& component,
                     const std::string& summary = "Meeting") {
  DavItem item;
  item.uid = uid;
  item.name = uid + ".ics";
  item.text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:" + component +
              "\r\nUID:" + uid + "\r\nDTSTAMP:20200101T000000Z\r\nDTSTART:20200102T100000Z\r\n" +
              "SUMMARY:" + summary + "\r\nEND:" + component + "\r\nEND:VCALENDAR\r\n";
  return item;
}

DavItem card(const std::string& uid) {
  DavItem item;
  item.uid = uid;
  item.name = uid + ".vcf";
  // A folded UID line: the client reads it unfolded.
  item.text = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nN:Example;Ann;;;\r\nUID:" +
              uid.substr(0, 3) + "\r\n " + uid.substr(3) + "\r\nEND:VCARD\r\n";
  return item;
}

std::vector<std::string> namesOf(std::vector<DavResource> resources, bool uids) {
  std::vector<std::string> names;
  for (const DavResource& resource : resources) {
    names.push_back(uids ? resource.name + "=" + resource.uid : resource.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The message of the DavException `call` throws, and its status.
template <typename Call>
std::string failureOf(Call call, long* status = nullptr) {
  try {
    call();
  } catch (const DavException& e) {
    if (status != nullptr) {
      *status = e.status();
    }
    return e.what();
  }
  return "no error";
}

// One Radicale for the tests of this suite, each test with its own users.
class DavClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Radicale::available()) {
      return;
    }
    dir_ = std::make_unique<ScopedTempDir>();
    RadicaleOptions options;
    options.users = {{"ann@example.com", "pa:ss word"}, {"bob", "secret"}, {"cat", "secret"}};
    radicale_ = std::make_unique<Radicale>(*dir_, options);
  }
  static void TearDownTestSuite() {
    radicale_.reset();
    dir_.reset();
  }
  void SetUp() override {
    std::string why;
    if (!Radicale::available(&why)) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(radicale_->problem(), "");
    initDavClients();
  }
  static DavSettings settings(const std::string& path = "") {
    DavSettings settings;
    settings.url = radicale_->url() + path;
    settings.timeoutSeconds = 20;
    return settings;
  }

  static std::unique_ptr<ScopedTempDir> dir_;
  static std::unique_ptr<Radicale> radicale_;
};

std::unique_ptr<ScopedTempDir> DavClientTest::dir_;
std::unique_ptr<Radicale> DavClientTest::radicale_;

TEST_F(DavClientTest, DiscoversFromTheRootAndFromThePrincipal) {
  DavClient root(settings(), "ann@example.com", "pa:ss word");
  EXPECT_EQ(root.login(), "ann@example.com");
  EXPECT_TRUE(root.collections().empty());
  const DavCollection made = root.ensureCollection("Calendar", DavKind::Calendar, {"VEVENT"});
  EXPECT_EQ(made.href, "/ann%40example.com/Calendar/");

  DavClient principal(settings("/ann%40example.com/"), "ann@example.com", "pa:ss word");
  const std::vector<DavCollection> seen = principal.collections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].href, made.href);
  EXPECT_EQ(seen[0].displayName, "Calendar");
  EXPECT_EQ(seen[0].kind, DavKind::Calendar);
}

TEST_F(DavClientTest, EnsureCollectionMakesEachOnceAtAFreePath) {
  DavClient client(settings("/"), "bob", "secret");
  const std::string name = "Archive/Calendar <2007> & \xC3\xBC";
  const DavCollection first = client.ensureCollection(name, DavKind::Calendar, {"VEVENT", "VTODO"});
  const DavCollection again = client.ensureCollection(name, DavKind::Calendar, {"VEVENT"});
  EXPECT_EQ(again.href, first.href);
  EXPECT_EQ(first.href, "/bob/Archive-Calendar%20%3C2007%3E%20%26%20%C3%BC/");
  const DavCollection book = client.ensureCollection("Tasks", DavKind::AddressBook, {});
  // The same name as a calendar: another collection, beside the address book.
  const DavCollection tasks = client.ensureCollection("Tasks", DavKind::Calendar, {"VTODO"});
  EXPECT_EQ(book.href, "/bob/Tasks/");
  EXPECT_EQ(tasks.href, "/bob/Tasks-2/");

  const std::vector<RadicaleCollection> held = radicale_->collections("bob");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].displayName, name);
  EXPECT_EQ(held[0].tag, "VCALENDAR");
  EXPECT_EQ(held[0].components, "VEVENT,VTODO");
  EXPECT_EQ(held[1].path, "Tasks");
  EXPECT_EQ(held[1].tag, "VADDRESSBOOK");
  EXPECT_EQ(held[2].path, "Tasks-2");
  EXPECT_EQ(held[2].components, "VTODO");
  EXPECT_EQ(client.collections().size(), 3u);
  // A name XML cannot carry is sent and found again with "?".
  const DavCollection odd = client.ensureCollection("Line\r\nBreak", DavKind::AddressBook, {});
  EXPECT_EQ(odd.displayName, "Line??Break");
  EXPECT_EQ(client.ensureCollection("Line\r\nBreak", DavKind::AddressBook, {}).href, odd.href);
  EXPECT_EQ(client.collections().size(), 4u);
}

TEST_F(DavClientTest, PutOnceThenExistsAndReplaceWritesOver) {
  DavClient client(settings(), "cat", "secret");
  const DavCollection calendar =
      client.ensureCollection("Calendar", DavKind::Calendar, {"VEVENT", "VTODO"});
  const DavCollection contacts = client.ensureCollection("Contacts", DavKind::AddressBook, {});
  EXPECT_TRUE(client.list(calendar).empty());
  EXPECT_EQ(client.put(calendar, calendarItem("ev-1", "VEVENT")), DavPutResult::Created);
  EXPECT_EQ(client.put(calendar, calendarItem("todo@2", "VTODO")), DavPutResult::Created);
  EXPECT_EQ(client.put(calendar, calendarItem("ev-1", "VEVENT", "Other")), DavPutResult::Exists);
  EXPECT_TRUE(contains(radicale_->item("cat", "Calendar", "ev-1.ics"), "SUMMARY:Meeting\r\n"));
  EXPECT_EQ(client.put(calendar, calendarItem("ev-1", "VEVENT", "Moved"), true),
            DavPutResult::Replaced);
  EXPECT_TRUE(contains(radicale_->item("cat", "Calendar", "ev-1.ics"), "SUMMARY:Moved\r\n"));
  EXPECT_EQ(client.put(contacts, card("card-1")), DavPutResult::Created);

  EXPECT_EQ(namesOf(client.list(calendar), false),
            (std::vector<std::string>{"ev-1.ics", "todo@2.ics"}));
  const std::vector<DavResource> listed = client.list(calendar);
  EXPECT_FALSE(listed[0].etag.empty());
  EXPECT_EQ(namesOf(client.resources(calendar), true),
            (std::vector<std::string>{"ev-1.ics=ev-1", "todo@2.ics=todo@2"}));
  EXPECT_EQ(namesOf(client.resources(contacts), true),
            (std::vector<std::string>{"card-1.vcf=card-1"}));
  EXPECT_EQ(radicale_->collections("cat")[0].items,
            (std::vector<std::string>{"ev-1.ics", "todo@2.ics"}));
}

TEST_F(DavClientTest, RefusedItemNamesTheRequestAndTheServersReason) {
  DavClient client(settings(), "cat", "secret");
  const DavCollection calendar = client.ensureCollection("Calendar", DavKind::Calendar, {});
  DavItem broken = calendarItem("broken", "VEVENT");
  broken.text = "BEGIN:VCALENDAR\r\nno end";
  long status = 0;
  const std::string message = failureOf([&] { client.put(calendar, broken); }, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(
      message.rfind("PUT " + radicale_->url() + "/cat/Calendar/broken.ics: 400 Bad Request", 0), 0u)
      << message;
}

TEST_F(DavClientTest, WrongPasswordIs401NamingTheUrlButNotThePassword) {
  DavClient client(settings("/bob/"), "bob", "not-the-secret");
  long status = 0;
  const std::string message = failureOf([&] { client.collections(); }, &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(message.rfind("PROPFIND " + radicale_->url() + "/bob/: 401 Unauthorized", 0), 0u)
      << message;
  EXPECT_FALSE(contains(message, "not-the-secret"));
}

TEST(DavClientTransportTest, ClosedPortHasNoStatus) {
  initDavClients();
  DavSettings settings;
  const std::string origin = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  settings.url = origin;
  DavClient client(settings, "u", "p");
  long status = -1;
  const std::string message = failureOf([&] { client.discover(); }, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(message.rfind("PROPFIND " + origin + "/.well-known/caldav: ", 0), 0u) << message;
  EXPECT_TRUE(contains(message, "Couldn't connect to server")) << message;
}

TEST(DavClientTransportTest, UrlMustBeHttp) {
  DavSettings settings;
  settings.url = "ftp://127.0.0.1/";
  EXPECT_EQ(failureOf([&] { DavClient client(settings, "u", "p"); }),
            "not an http:// or https:// URL: ftp://127.0.0.1/");
}

// An HTTP server on 127.0.0.1 that answers each connection, in turn, with
// the next canned answer and closes it; it records each request's head
// (request line and headers). Every wait is bounded, so it always ends.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests' heads; complete once the client is done.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  static bool readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 5000) == 1;
  }
  void run() {
    for (const std::string& answer : answers_) {
      if (!readable(listener_)) {
        return;
      }
      const int connection = ::accept(listener_, nullptr, nullptr);
      std::string request;
      char buffer[4096];
      std::size_t end = std::string::npos;
      while (end == std::string::npos && readable(connection)) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
        end = request.find("\r\n\r\n");
      }
      const std::string head = request.substr(0, end);
      const std::size_t field = head.find("Content-Length: ");
      const std::size_t bodySize =
          field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
      while (end != std::string::npos && request.size() < end + 4 + bodySize &&
             readable(connection)) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
      }
      requests_.push_back(head);
      const ssize_t sent = ::write(connection, answer.data(), answer.size());
      EXPECT_EQ(sent, static_cast<ssize_t>(answer.size()));
      ::close(connection);
    }
  }

  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string answer(const std::string& status, const std::string& body,
                   const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string multistatus(const std::string& href, const std::string& props) {
  return "<x:multistatus xmlns:x='DAV:' xmlns:c='urn:ietf:params:xml:ns:caldav' "
         "xmlns:k='urn:ietf:params:xml:ns:carddav'><x:response><x:href>" +
         href + "</x:href><x:propstat><x:prop>" + props +
         "</x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>"
         "</x:multistatus>";
}

DavSettings cannedSettings(const CannedServer& server, const std::string& path) {
  initDavClients();
  DavSettings settings;
  settings.url = server.url(path);
  settings.timeoutSeconds = 10;
  return settings;
}

TEST(DavClientAnswersTest, HomesElsewhereAreFoundThroughThePrincipal) {
  const std::string collection =
      "<x:resourcetype><x:collection/><c:calendar/></x:resourcetype>"
      "<x:displayname>Work &amp; more</x:displayname>";
  CannedServer server({
      answer("207 Multi-Status", multistatus("/",
                                             "<x:current-user-principal><x:href>/p/u/</x:href>"
                                             "</x:current-user-principal>")),
      answer("207 Multi-Status",
             multistatus("/p/u/",
                         "<c:calendar-home-set><x:href>cal/</x:href></c:calendar-home-set>"
                         "<k:addressbook-home-set><x:href>/card/u/</x:href>"
                         "</k:addressbook-home-set>")),
      answer("207 Multi-Status", multistatus("/p/u/cal/w/", collection)),
      answer("207 Multi-Status", multistatus("/card/u/",
                                             "<x:resourcetype><x:collection/>"
                                             "</x:resourcetype>")),
  });
  DavClient client(cannedSettings(server, "/dav"), "u", "p");
  const std::vector<DavCollection> found = client.collections();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].href, "/p/u/cal/w/");
  EXPECT_EQ(found[0].displayName, "Work & more");
  std::vector<std::string> lines;
  for (const std::string& request : server.requests()) {
    lines.push_back(request.substr(0, request.find("\r\n")));
    EXPECT_TRUE(contains(request, "Authorization: Basic dTpw")) << request;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"PROPFIND /dav HTTP/1.1", "PROPFIND /p/u/ HTTP/1.1",
                                             "PROPFIND /p/u/cal/ HTTP/1.1",
                                             "PROPFIND /card/u/ HTTP/1.1"}));
}

TEST(DavClientAnswersTest, HostileAnswersAreErrorsNamingTheRequest) {
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {answer("207 Multi-Status", "<!DOCTYPE x [<!ENTITY a 'b'>]><x/>"),
       "malformed XML answer: a DOCTYPE is not accepted at byte 0"},
      {answer("207 Multi-Status", "<x:multistatus xmlns:x='DAV:'><x:response>"),
       "malformed XML answer: end tag </x:response> missing"},
      {answer("207 Multi-Status", "<multistatus/>"), "the answer is not a DAV multistatus"},
      {answer("200 OK", "<html>\x01 hello\r\n\r\n world \xC3\xBC</html>"),
       "200 OK (<html> hello world ?\?</html>)"},
      {answer("500 Internal Server Error", std::string(300, 'x')),
       "500 Internal Server Error (" + std::string(200, 'x') + "...)"},
      {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 100\r\n\r\n<multistatus",
       "transfer closed with 88 bytes remaining to read"},
      {"garbage\r\n\r\n", "PROPFIND "},
  };
  for (const auto& c : cases) {
    CannedServer server({c.answer});
    DavClient client(cannedSettings(server, "/u/"), "u", "p");
    const std::string message = failureOf([&] { client.discover(); });
    EXPECT_EQ(message.rfind("PROPFIND " + server.url("/u/") + ": ", 0), 0u) << message;
    EXPECT_TRUE(contains(message, c.error)) << message;
  }
}

TEST(DavClientAnswersTest, RedirectsStayOnTheHostAndAreBounded) {
  {
    CannedServer server({answer("301 Moved", "", "Location: http://elsewhere.example/\r\n")});
    DavClient client(cannedSettings(server, ""), "u", "p");
    EXPECT_EQ(failureOf([&] { client.discover(); }),
              "PROPFIND " + server.url("/.well-known/caldav") +
                  ": redirect to http://elsewhere.example/ not followed");
  }
  std::vector<std::string> loop(6, answer("302 Found", "", "Location: /again/\r\n"));
  CannedServer server(loop);
  DavClient client(cannedSettings(server, "/start/"), "u", "p");
  EXPECT_EQ(failureOf([&] { client.discover(); }),
            "PROPFIND " + server.url("/again/") + ": redirect to /again/ not followed");
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(DavClientAnswersTest, DigestWhenTheServerAsksForItAlone) {
  const std::string principal =
      multistatus("/u/",
                  "<x:current-user-principal><x:href>/u/</x:href></x:current-user-principal>"
                  "<c:calendar-home-set><x:href>/u/</x:href></c:calendar-home-set>");
  CannedServer server({
      answer("401 Unauthorized", "", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"),
      answer("207 Multi-Status", principal),
      answer("207 Multi-Status", principal),
  });
  DavClient client(cannedSettings(server, "/u/"), "u", "p");
  client.discover();
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(contains(server.requests()[0], "Authorization: Basic"));
  EXPECT_TRUE(contains(server.requests()[1], "Authorization: Digest username=\"u\", realm=\"r\""))
      << server.requests()[1];
}

TEST(DavClientAnswersTest, LoginFormLogsInAsTheAdministrator) {
  const std::string principal = multistatus(
      "/u/", "<x:current-user-principal><x:href>/u/</x:href></x:current-user-principal>");
  CannedServer server(
      {answer("207 Multi-Status", principal), answer("207 Multi-Status", principal)});
  DavSettings settings = cannedSettings(server, "/u/");
  settings.loginForm = "USER*ADMIN";
  settings.admin = "admin";
  settings.adminPassword = "adminpw";
  DavClient client(settings, "bob", "own password");
  EXPECT_EQ(client.login(), "bob*admin");
  client.discover();
  ASSERT_EQ(server.requests().size(), 2u);
  // "bob*admin:adminpw"
  EXPECT_TRUE(contains(server.requests()[0], "Authorization: Basic Ym9iKmFkbWluOmFkbWlucHc=\r\n"))
      << server.requests()[0];
}

TEST(DavClientAnswersTest, UidsAreReadFromTheDataAsServersWriteIt) {
  const std::string principal = multistatus(
      "/u/", "<x:current-user-principal><x:href>/u/</x:href></x:current-user-principal>");
  const std::string data[] = {
      "BEGIN:VCALENDAR\nBEGIN:VTODO\nBEGIN:VALARM\nUID:alarm\nEND:VALARM\nUID:to\n do\nEND:VTODO\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nuid;X-P=\"a:b\":ev:1\r\nEND:VEVENT\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX-UID:no\r\nEND:VEVENT\r\n",
  };
  std::string report =
      "<multistatus xmlns='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'>"
      "<response><href>/u/cal/</href><propstat><prop/></propstat></response>";
  for (int i = 0; i < 3; ++i) {
    report += "<response><href>/u/cal/" + std::to_string(i) +
              ".ics</href><propstat><prop><getetag>\"e</getetag><C:calendar-data>" + data[i] +
              "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>";
  }
  report += "</multistatus>";
  CannedServer server({answer("207 Multi-Status", principal), answer("207 Multi-Status", principal),
                       answer("207 Multi-Status", report)});
  DavClient client(cannedSettings(server, "/u/"), "u", "p");
  const std::vector<DavResource> found =
      client.resources(DavCollection{"/u/cal/", "Calendar", DavKind::Calendar});
  EXPECT_EQ(namesOf(found, true), (std::vector<std::string>{"0.ics=todo", "1.ics=ev:1", "2.ics="}));
  EXPECT_EQ(found[0].etag, "\"e");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(contains(server.requests()[2], "REPORT /u/cal/ HTTP/1.1\r\n"));
  EXPECT_TRUE(contains(server.requests()[2], "Depth: 1\r\n"));
}

TEST(DavClientTlsTest, CertificatesCheckedAgainstTheCaFileOrNotAtAll) {
  std::string why;
  if (!Radicale::available(&why)) {
    GTEST_SKIP() << why;
  }
  initDavClients();
  ScopedTempDir dir;
  const TestCertificates certificates = makeTestCertificates(dir.path());
  RadicaleOptions options;
  options.tlsCert = certificates.validCert;
  options.tlsKey = certificates.validKey;
  Radicale radicale(dir, options);
  ASSERT_EQ(radicale.problem(), "");
  DavSettings settings;
  settings.url = radicale.url();
  long status = -1;
  const std::string message =
      failureOf([&] { DavClient(settings, "tester", "secret").discover(); }, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(contains(message, "certificate")) << message;
  settings.caFile = certificates.caFile;
  EXPECT_EQ(failureOf([&] { DavClient(settings, "tester", "secret").collections(); }), "no error");
  settings.caFile.clear();
  settings.insecure = true;
  EXPECT_EQ(failureOf([&] { DavClient(settings, "tester", "secret").collections(); }), "no error");
}

}  // namespace
}  // namespace lodemig::testing
