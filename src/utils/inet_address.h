#ifndef LODEMIG_UTILS_INET_ADDRESS_H_
#define LODEMIG_UTILS_INET_ADDRESS_H_

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace ostrel::utils {

// A host name or address that the resolver cannot turn into an IPv4 address
// (or back into a name). Carries the message text only.
class CantResolveException : public std::runtime_error {
 public:
  explicit CantResolveException(const std::string& message) : std::runtime_error(message) {}
};

// An abstract network address.
class InetAddress {
 public:
  // Writes the numeric form.
  virtual void print(std::ostream& stream) const = 0;
  virtual std::string hostName() = 0;
  virtual ~InetAddress() = default;
};

// An IPv4 address (host byte order; 0 is 0.0.0.0) with the name it was
// resolved from, or its reverse-resolved name computed on demand.
class Inet4Address : public InetAddress {
 public:
  Inet4Address() = default;
  // The name stays unknown until hostName() or setName().
  explicit Inet4Address(std::uint32_t address) : address_(address) {}
  // The dotted quad, most significant byte first ("127.0.0.1").
  void print(std::ostream& stream) const override;
  // The known name; otherwise "0.0.0.0" for the unspecified address, else the
  // reverse-resolved name, which is then kept. Throws CantResolveException
  // ("Can't resolve host: " + dotted quad) when the reverse lookup fails.
  std::string hostName() override;
  std::uint32_t address() const { return address_; }
  void setName(const std::string& name) {
    name_ = name;
    nameKnown_ = true;
  }

 private:
  std::uint32_t address_ = 0;
  std::string name_;
  bool nameKnown_ = false;
};

// Dotted quads and "localhost" (any case) without the resolver; "0" and ""
// give 0.0.0.0; other names go to the resolver (IPv4 only). The result carries
// `host` as its name. Throws CantResolveException: "Cant resolve host: " host
// " (error " code ")", or "Resolve ok. No address for host: " host.
Inet4Address resolveHost(const std::string& host);
// Exactly four dot-separated groups of 1 to 3 decimal digits, each <= 255.
bool isDottedQuad(const std::string& text);

// "scheme://user:password@host:port/path". Parsing happens once.
class Url {
 public:
  // Stores the text; nothing is parsed yet.
  explicit Url(const std::string& text) : text_(text) {}
  // Splits the text. The port may be digits or a service name; false only
  // when a service name is unknown (port 0, portText emptied). Once parsed,
  // later calls return true.
  bool parse();
  // Parses, then resolves the host once (an empty host stays 0.0.0.0). A
  // failed parse resets the whole Url and gives false. A resolution failure
  // throws CantResolveException, or with `quiet` resets the Url and gives false.
  bool resolve(bool quiet);
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }
  const std::string& portText() const { return portText_; }
  const std::string& path() const { return path_; }
  std::uint32_t port() const { return port_; }
  const Inet4Address& address() const { return address_; }

 private:
  void reset();

  std::string text_;
  std::string scheme_, user_, password_, host_, portText_, path_;
  std::uint32_t port_ = 0;
  Inet4Address address_;
  bool parsed_ = false;
  bool resolved_ = false;
  bool serviceUnknown_ = false;
};

// An IPv4 address and port. Built from text, an unresolvable host leaves
// 0.0.0.0 with the port kept, so that the later connect fails.
class InetSocketAddress : public Inet4Address {
 public:
  // 0.0.0.0, port 0.
  InetSocketAddress() = default;
  // From an address text such as "imap://host:143"; never throws for an
  // unresolvable host (see above).
  explicit InetSocketAddress(const std::string& text);
  // The same from an existing Url, which is parsed and resolved quietly.
  explicit InetSocketAddress(Url& url);
  InetSocketAddress(const Inet4Address& address, std::uint32_t port);
  InetSocketAddress(const InetSocketAddress& other);
  InetSocketAddress& operator=(const InetSocketAddress& other);
  ~InetSocketAddress() override = default;
  virtual bool isSSL() const { return false; }

  std::uint32_t port() const { return port_; }
  // The platform form (built on first call, reused until reset()). Only the
  // port's low 16 bits reach it.
  const sockaddr_in& sockaddr() const;
  // 0.0.0.0, port 0, cached form dropped.
  void reset();

 private:
  std::uint32_t port_ = 0;
  mutable std::unique_ptr<sockaddr_in> cached_;
};

// A socket address that asks for TLS. The two texts are kept for the
// constructor's shape; nothing reads them.
class InetSSLSocketAddress : public InetSocketAddress {
 public:
  InetSSLSocketAddress() = default;
  InetSSLSocketAddress(Url& url, const std::string& text1, const std::string& text2);
  InetSSLSocketAddress(const Inet4Address& address, std::uint32_t port, const std::string& text1,
                       const std::string& text2);
  bool isSSL() const override { return true; }

 private:
  std::string text1_, text2_;
};

// Why `host` cannot be resolved to an IPv4 address, in the resolver's words
// ("cannot resolve nosuch.example: Name or service not known"); "" when it
// can. Asks the resolver again: for the report of a failed connection. When
// `temporary` is given, it is set to whether the resolver called its failure
// temporary (EAI_AGAIN, a name server that did not answer), as opposed to a
// name that does not exist.
std::string resolutionFailure(const std::string& host, bool* temporary = nullptr);

// True when every address `host` (a name or a numeric IPv4 or IPv6 address)
// stands for is a loopback address (127.0.0.0/8, ::1): traffic to it never
// leaves the machine. False for a host that cannot be resolved.
bool isLoopbackHost(const std::string& host);

}  // namespace ostrel::utils

#endif  // LODEMIG_UTILS_INET_ADDRESS_H_
