// TCP sockets on 127.0.0.1 for tests and benchmarks that need a peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening socket on an ephemeral port of 127.0.0.1 (its port into port); -1 on
// failure.
inline int Open_Loopback_Listener(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A port of 127.0.0.1 on which nothing listens (it was free a moment ago).
inline int Closed_Loopback_Port() {
  int port = 0;
  const int listener = Open_Loopback_Listener(port);
  if (listener >= 0) close(listener);
  return port;
}
