// Test support of the networking tests: free ports of 127.0.0.1, a lock that runs the
// tests using fixed ports one at a time across test processes, and the process-wide
// settings every networking test runs under (binding to 127.0.0.1, sending nowhere
// else).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "KWNet/Connection.h"
#include "KWNet/DatagramSend.h"

namespace net_test {

// A UDP (or TCP) port of 127.0.0.1 that was free a moment ago.
inline uint16_t Free_Port(bool tcp = false) {
  const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Held while a test uses fixed port numbers.
class FixedPortLock {
 public:
  FixedPortLock() : FD(open("/tmp/kw-net-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (FD >= 0) flock(FD, LOCK_EX);
  }
  ~FixedPortLock() {
    if (FD >= 0) close(FD);
  }
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;

 private:
  int FD;
};

inline bool Loopback_Only(const sockaddr_in& destination) {
  return ntohl(destination.sin_addr.s_addr) == INADDR_LOOPBACK;
}

// Binds to 127.0.0.1 and refuses every other destination; call before any handler.
inline void Use_Loopback_Only() {
  setenv("KW_NET_BIND_ADDRESS", "127.0.0.1", 1);
  Set_Datagram_Send_Guard(&Loopback_Only);
}

// The one connection an accept callback makes, for a listener whose handler runs the
// callback on its receiving thread: the owner's thread gets it only once the listener has
// set it up (its state has left "constructed").
class OneAcceptedConnection {
 public:
  // Accept callback side: the new connection, or null once one was made.
  ConnectionClass* Make() {
    std::lock_guard<std::mutex> lock(Lock);
    if (Made != nullptr) return nullptr;
    Made = std::make_unique<ConnectionClass>();
    return Made.get();
  }
  // Owner side.
  ConnectionClass* Get() {
    std::lock_guard<std::mutex> lock(Lock);
    return Made != nullptr && Made->Get_State() != CONNECTION_STATE_CONSTRUCTED ? Made.get() : nullptr;
  }
  // The connection goes outside the lock: its destructor removes its packet callbacks,
  // which takes the handler's callback lock, the lock Make runs under.
  void Reset() {
    std::unique_ptr<ConnectionClass> made;
    {
      std::lock_guard<std::mutex> lock(Lock);
      made = std::move(Made);
    }
  }

 private:
  std::mutex Lock;
  std::unique_ptr<ConnectionClass> Made;
};

}  // namespace net_test
