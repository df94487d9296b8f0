#include "utils/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::utils {
namespace {

// A name the resolver can never know (the reserved top-level domain).
const char kUnresolvable[] = "no-such-host.invalid";

bool servicesKnowImap() {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  return getservbyname_r("imap", nullptr, &entry, scratch, sizeof scratch, &found) == 0 &&
         found != nullptr;
}

TEST(InetAddressTest, DottedQuadRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.10", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"01.002.3.4", true},
      {"192.168.1.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3.4", false},
      {"+1.2.3.4", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1234.1.1.1", false},
      {"0001.1.1.1", false},
      {"a.b.c.d", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(isDottedQuad(text), expected) << '"' << text << '"';
  }
}

TEST(InetAddressTest, ResolvesWithoutResolverAndKeepsName) {
  struct Case {
    std::string host;
    std::uint32_t address;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", 0xC0A8010Au},
      {"010.001.2.3", 0x0A010203u},
      {"LocalHost", 0x7F000001u},
      {"localhost", 0x7F000001u},
      {"0", 0u},
      {"", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Inet4Address address = resolveHost(c.host);
    EXPECT_EQ(address.address(), c.address);
    EXPECT_EQ(address.hostName(), c.host);
  }
}

TEST(InetAddressTest, UnresolvableHostThrowsWithHostInMessage) {
  try {
    resolveHost(kUnresolvable);
    FAIL() << "no exception";
  } catch (const CantResolveException& e) {
    const std::string prefix = std::string("Cant resolve host: ") + kUnresolvable + " (error ";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::string(e.what()).back(), ')');
  }
}

TEST(InetAddressTest, PrintsDottedQuadAndNamesUnspecifiedAddressWithoutLookup) {
  std::ostringstream text;
  Inet4Address(0xC0A8010Au).print(text);
  text << ' ';
  Inet4Address(0x7F000001u).print(text);
  EXPECT_EQ(text.str(), "192.168.1.10 127.0.0.1");
  EXPECT_EQ(Inet4Address().hostName(), "0.0.0.0");
}

struct UrlCase {
  std::string text;
  std::string scheme, user, password, host, portText, path;
  std::uint32_t port;
};

TEST(UrlTest, SplitsTextIntoParts) {
  const std::vector<UrlCase> cases = {
      {"imap://server:143", "imap", "", "", "server", "143", "", 143},
      {"imap://host", "imap", "", "", "host", "", "", 0},
      {"imap://host:993/x?y", "imap", "", "", "host", "993", "/x?y", 993},
      {"imap://me:secret@host:10/p", "imap", "me", "secret", "host", "10", "/p", 10},
      {"imap://me@host", "imap", "me", "", "host", "", "", 0},
      {"imap://host#frag", "imap", "", "", "host", "", "#frag", 0},
      {"imap://host/a@b:c", "imap", "", "", "host", "", "/a@b:c", 0},
      {"host:25", "", "", "", "host", "25", "", 25},
      {"imap://:143", "imap", "", "", "", "143", "", 143},
      {"", "", "", "", "", "", "", 0},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    Url url(c.text);
    ASSERT_TRUE(url.parse());
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.user(), c.user);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.portText(), c.portText);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.port(), c.port);
  }
}

TEST(UrlTest, ServiceNameAsPort) {
  if (!servicesKnowImap()) {
    GTEST_SKIP() << "the services database does not know imap";
  }
  Url url("imap://host:imap");
  ASSERT_TRUE(url.parse());
  EXPECT_EQ(url.port(), 143u);
  EXPECT_EQ(url.portText(), "imap");
}

TEST(UrlTest, UnknownServiceFailsParseAndResetsOnResolve) {
  Url url("imap://127.0.0.1:no-such-service-here");
  EXPECT_FALSE(url.parse());
  EXPECT_EQ(url.port(), 0u);
  EXPECT_EQ(url.portText(), "");
  EXPECT_TRUE(url.parse());  // parsed once; later calls succeed

  Url resolving("imap://127.0.0.1:no-such-service-here");
  EXPECT_FALSE(resolving.resolve(false));
  EXPECT_EQ(resolving.text(), "");
  EXPECT_EQ(resolving.host(), "");
  EXPECT_EQ(resolving.address().address(), 0u);
}

TEST(UrlTest, ResolveQuietlyOrNot) {
  Url good("imap://127.0.0.2:143");
  EXPECT_TRUE(good.resolve(false));
  EXPECT_EQ(good.address().address(), 0x7F000002u);

  Url loud(std::string("imap://") + kUnresolvable + ":143");
  EXPECT_THROW(loud.resolve(false), CantResolveException);

  Url quiet(std::string("imap://") + kUnresolvable + ":143");
  EXPECT_FALSE(quiet.resolve(true));
  EXPECT_EQ(quiet.host(), "");
  EXPECT_EQ(quiet.port(), 0u);
}

TEST(SocketAddressTest, BuildsFromTextAndKeepsThePortOfAnUnresolvableHost) {
  const std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {"imap://127.0.0.1:143", {0x7F000001u, 143u}},
      {std::string("imap://") + kUnresolvable + ":1430", {0u, 1430u}},
      {"imap://127.0.0.1:no-such-service-here", {0u, 0u}},
  };
  for (const auto& [text, expected] : cases) {
    InetSocketAddress address(text);  // never throws
    EXPECT_EQ(address.address(), expected.first) << text;
    EXPECT_EQ(address.port(), expected.second) << text;
    EXPECT_FALSE(address.isSSL());
  }
}

TEST(SocketAddressTest, PlatformFormInNetworkOrderAndDroppedOnReset) {
  InetSocketAddress address(Inet4Address(0xC0A8010Au), 0x10000u + 143u);
  const sockaddr_in& form = address.sockaddr();
  EXPECT_EQ(form.sin_family, AF_INET);
  EXPECT_EQ(ntohs(form.sin_port), 143);
  EXPECT_EQ(ntohl(form.sin_addr.s_addr), 0xC0A8010Au);
  EXPECT_EQ(&address.sockaddr(), &form);

  address.reset();
  EXPECT_EQ(address.address(), 0u);
  EXPECT_EQ(address.port(), 0u);
  EXPECT_EQ(address.sockaddr().sin_port, 0);
  EXPECT_EQ(address.sockaddr().sin_addr.s_addr, 0u);
}

TEST(SocketAddressTest, CopyTakesValuesNotTheCachedForm) {
  InetSocketAddress original(Inet4Address(0x7F000001u), 25);
  (void)original.sockaddr();
  InetSocketAddress assigned;
  (void)assigned.sockaddr();
  assigned = original;
  original.reset();
  EXPECT_EQ(ntohl(assigned.sockaddr().sin_addr.s_addr), 0x7F000001u);
  EXPECT_EQ(ntohs(InetSocketAddress(assigned).sockaddr().sin_port), 25);
}

TEST(SocketAddressTest, SslAddressSaysSoThroughBase) {
  Url url("imap://127.0.0.1:993");
  InetSSLSocketAddress ssl(url, "", "");
  const InetSocketAddress& base = ssl;
  EXPECT_TRUE(base.isSSL());
  EXPECT_EQ(base.port(), 993u);
  EXPECT_EQ(base.address(), 0x7F000001u);
  EXPECT_TRUE(InetSSLSocketAddress().isSSL());
  EXPECT_EQ(InetSSLSocketAddress().port(), 0u);
}

TEST(LoopbackHostTest, OnlyAddressesThatNeverLeaveTheMachine) {
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("127.45.0.9"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("::ffff:10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost(""));
}

// A failed connection is reported with the resolver's own words; hosts
// that need no resolver never fail here.
TEST(InetAddressTest, ResolutionFailureNamesTheHostAndTheResolversReason) {
  const std::string failure = resolutionFailure(kUnresolvable);
  EXPECT_EQ(failure.rfind(std::string("cannot resolve ") + kUnresolvable + ": ", 0), 0u) << failure;
  EXPECT_GT(failure.size(), std::string("cannot resolve : ").size() + sizeof kUnresolvable);
  EXPECT_EQ(resolutionFailure("127.0.0.1"), "");
  EXPECT_EQ(resolutionFailure("LocalHost"), "");
}

}  // namespace
}  // namespace ostrel::utils
