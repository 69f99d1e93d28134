// The settings server's listening socket, and the address texts that the server shows.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <string>

#include "web/web.h"

namespace belvane {

class SocketListener final : public WebListener {
 public:
  explicit SocketListener(int fd) : fd_(fd) {}
  ~SocketListener() override { close(); }

  std::string LocalAddress() const override;

  int fd() const { return fd_.load(); }
  void close();

 private:
  std::atomic<int> fd_;
};

// The IP address of a socket address as text ("127.0.0.1", "::1"); its port goes to `portOut`.
std::string addressText(const sockaddr_storage& sa, int* portOut = nullptr);

}  // namespace belvane
