/*
 * Serves HTTPS on a loopback port from a single background thread. The constructor prepares the
 * certificate and the listening socket before it starts the thread; run() then accepts connections
 * and serve_one() handles one request on each. Requests are stored under a mutex, so a test can
 * read them while the server is working. The handler runs on the server thread: while it blocks,
 * for example on a Gate, no other connection is served and the destructor cannot finish.
 */
#include "https_server.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

namespace qm_test {

void Gate::open() {
  {
    // Set under the lock so that a waiter cannot miss the change between its check and its sleep.
    // The flag stays set, so later waits return at once.
    std::lock_guard lock(m_);
    open_ = true;
  }
  cv_.notify_all();
}

// Has no time limit, so a test must call open() before it destroys a server whose reply waits
// here.
bool Gate::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return open_; });
  return true;
}

namespace {

// A self-signed certificate for 127.0.0.1, made fresh for each server.
void make_certificate(SSL_CTX* ctx, const fs::path& ca_file) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, so a clock that is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is its own issuer. The "hash" value below is computed from its public key, so
  // the key has to be set before this.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so it comes after them.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  FILE* f = fopen(ca_file.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  // The context holds its own references to the certificate and key, so both can be released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  ca_file_ = dir_.path() / "ca.pem";
  make_certificate(ctx, ca_file_);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below; servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  // The thread uses the socket and the context, so both are released only after it has ended.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The time-out only lets the destructor's stop flag through.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void HttpsServer::serve_one(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate ends here, and its attempt does not appear in
  // requests().
  if (SSL_accept(ssl) <= 0) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      SSL_free(ssl);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest req;
  {
    // The last read may already have brought part of the body. With a Content-Length of 5 and "ab"
    // after the blank line, the body starts as "ab" and the loop below reads the other three
    // bytes.
    auto end = head.find("\r\n\r\n") + 4;
    req.body = head.substr(end);
    head.resize(end);
    req.head = head;
    req.method = head.substr(0, head.find(' '));
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      // Now at the start of a line, so the name cannot match inside a header's value. For
      // "Content-Length: 5" the number is parsed from " 5".
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) length = std::stoul(head.substr(at + 15));
    }
    while (req.body.size() < length) {
      int n = SSL_read(ssl, buf, sizeof buf);
      // If the client stops early, the request is still recorded with the bytes that came.
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    // In "GET /x HTTP/1.1" the blanks are at 3 and 6, which leaves the two characters "/x".
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto ua = head.find("User-Agent: ");
    if (ua != std::string::npos) req.user_agent = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
  }
  {
    // Recorded before the handler runs, so a test can see the request while its reply is still
    // streaming. The lock is released first, so a blocked handler does not block requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  Reply reply = handler_(req.path);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // Without a length, the client learns the end of the body from the closed connection.
  if (reply.content_length && !reply.stream) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "\r\n";
  // Returns false once the connection fails, which tells a streaming reply to stop.
  auto write = [&](std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (write(out)) {
    if (reply.stream) reply.stream(write);
    else write(reply.body);
  }
  // Sends the TLS close notice, by which a client can tell a finished reply from a cut connection.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace qm_test
