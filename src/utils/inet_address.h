#ifndef LODEMIG_UTILS_INET_ADDRESS_H_
#define LODEMIG_UTILS_INET_ADDRESS_H_

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace ostrel::utils {

class CantResolveException : public std::runtime_error {
 public:
  explicit CantResolveException(const std::string& message) : std::runtime_error(message) {}
};

class InetAddress {
 public:
  virtual void print(std::ostream& stream) const = 0;
  virtual std::string hostName() = 0;
  virtual ~InetAddress() = default;
};

// An IPv4 address (host byte order; 0 is 0.0.0.0) with the name it was
// resolved from, or its reverse-resolved name computed on demand.
class Inet4Address : public InetAddress {
 public:
  Inet4Address() = default;
  explicit Inet4Address(std::uint32_t address) : address_(address) {}
  void print(std::ostream& stream) const override;
  // Throws CantResolveException when the reverse lookup fails.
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

// Dotted quads and "localhost" without the resolver; "0" and "" give 0.0.0.0.
// Throws CantResolveException.
Inet4Address resolveHost(const std::string& host);
bool isDottedQuad(const std::string& text);

// "scheme://user:password@host:port/path". Parsing happens once.
class Url {
 public:
  explicit Url(const std::string& text) : text_(text) {}
  bool parse();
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
};

// An IPv4 address and port. Built from text, an unresolvable host leaves
// 0.0.0.0 with the port kept, so that the later connect fails.
class InetSocketAddress : public Inet4Address {
 public:
  InetSocketAddress() = default;
  explicit InetSocketAddress(const std::string& text);
  explicit InetSocketAddress(Url& url);
  InetSocketAddress(const Inet4Address& address, std::uint32_t port);
  InetSocketAddress(const InetSocketAddress& other);
  InetSocketAddress& operator=(const InetSocketAddress& other);
  ~InetSocketAddress() override = default;
  virtual bool isSSL() const { return false; }

  std::uint32_t port() const { return port_; }
  // The platform form (built on first call, reused until reset()).
  const sockaddr_in& sockaddr() const;
  void reset();

 private:
  std::uint32_t port_ = 0;
  mutable std::unique_ptr<sockaddr_in> cached_;
};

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

}  // namespace ostrel::utils

#endif  // LODEMIG_UTILS_INET_ADDRESS_H_
