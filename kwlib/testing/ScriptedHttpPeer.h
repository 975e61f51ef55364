// An HTTP peer inside the test process, on the IPv4 or IPv6 loopback address, answering
// each request with bytes the test writes (a reply cut short, a reply that goes silent,
// a reply that trickles, any header the test wants), and reading requests at full speed
// or at a slow pace. Every connection has a thread; Stop (or the destructor) ends them
// all, silent and trickling ones included.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kw_test {

class ScriptedHttpPeer {
 public:
  struct Request {
    std::string Head;  // request line and headers, up to the blank line
    std::string Body;  // by its Content-Length
    int Connection = 0;  // the connection it came on, numbered from 0 in accept order
    std::string Line() const { return Head.substr(0, Head.find("\r\n")); }
  };
  enum class After {
    KEEP_OPEN,  // the next request may come on the same connection
    CLOSE,      // the connection is closed
    SILENT,     // nothing more is sent, the connection stays open until Stop
  };
  struct Reply {
    Reply(std::string bytes = std::string(), After then = After::KEEP_OPEN, std::string trickle = std::string(),
          std::chrono::milliseconds trickle_every = std::chrono::milliseconds(0))
        : Bytes(std::move(bytes)), Then(then), Trickle(std::move(trickle)), Trickle_Every(trickle_every) {}
    std::string Bytes;
    After Then;
    // Sent after Bytes one byte at a time, Trickle_Every apart; then Then applies.
    std::string Trickle;
    std::chrono::milliseconds Trickle_Every;
  };
  // How the peer reads requests: at most Read_Size bytes a read (up to 64 KiB),
  // Read_Every apart (0: as fast as they come), into a socket receive buffer of
  // Receive_Buffer bytes (0: the system's). Set before Start.
  size_t Read_Size = 4096;
  std::chrono::milliseconds Read_Every{0};
  int Receive_Buffer = 0;
  // Requests whose head this names are answered as soon as the head is in, their body
  // left unread (Body stays empty), and nothing more is read from their connection until
  // Stop: a server that answers before it takes the upload. Empty: none. Set before Start.
  std::function<bool(const std::string& head)> Answer_Unread;
  using Responder = std::function<Reply(const Request&)>;

  // A complete reply with a Content-Length.
  static std::string Whole_Reply(const std::string& body, const std::string& status = "200 OK",
                                 const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
           "\r\n" + body;
  }

  ~ScriptedHttpPeer() { Stop(); }

  // family AF_INET (127.0.0.1) or AF_INET6 (::1); false when that loopback address
  // cannot be bound (for ::1: the machine has no IPv6 loopback).
  bool Start(int family, Responder responder) { return Bind(family) && Listen(std::move(responder)); }

  // The two halves of Start: until Listen, connects to Port are refused.
  bool Bind(int family) {
    if (pipe2(Stop_Pipe, O_CLOEXEC) != 0) return false;
    Listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Listener < 0) return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    // Accepted connections take the listener's receive buffer.
    if (Receive_Buffer > 0 &&
        setsockopt(Listener, SOL_SOCKET, SO_RCVBUF, &Receive_Buffer, sizeof(Receive_Buffer)) != 0) {
      return false;
    }
    if (bind(Listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      return false;
    }
    Port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return true;
  }

  bool Listen(Responder responder) {
    Answer = std::move(responder);
    if (Listener < 0 || listen(Listener, 64) != 0) return false;
    Acceptor = std::thread([this] { Accept_Loop(); });
    return true;
  }

  void Stop() {
    if (Stop_Pipe[1] >= 0) {
      close(Stop_Pipe[1]);
      Stop_Pipe[1] = -1;
    }
    if (Acceptor.joinable()) Acceptor.join();
    for (std::thread& thread : Connections) thread.join();
    Connections.clear();
    if (Listener >= 0) close(Listener);
    if (Stop_Pipe[0] >= 0) close(Stop_Pipe[0]);
    Listener = Stop_Pipe[0] = -1;
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(Lock);
    return Seen;
  }

  int Port = 0;

 private:
  // Waits until fd is readable (true) or the peer stops (false).
  bool Wait_Readable(int fd) const {
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {Stop_Pipe[0], POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return false;
      if (entries[0].revents != 0) return true;
    }
  }

  // Waits for the peer to stop, at most `limit`; true when it stopped.
  bool Stopped_Within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd entry = {Stop_Pipe[0], POLLIN, 0};
      const int ready = poll(&entry, 1, int(std::max<int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready == 0) return false;
    }
  }

  void Accept_Loop() {
    while (Wait_Readable(Listener)) {
      const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int number = int(Connections.size());
      Connections.emplace_back([this, client, number] { Serve(client, number); });
    }
  }

  // Appends what the next read gives (after waiting for it); false at the connection's
  // end or when the peer stops.
  bool Read_More(int fd, std::string& text) const {
    if (Read_Every.count() > 0 && Stopped_Within(Read_Every)) return false;
    if (!Wait_Readable(fd)) return false;
    char buffer[65536];
    const ssize_t got = read(fd, buffer, std::min(sizeof(buffer), Read_Size));
    if (got <= 0) return false;
    text.append(buffer, size_t(got));
    return true;
  }

  void Serve(int fd, int number) {
    std::string pending;
    for (;;) {
      size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!Read_More(fd, pending)) return (void)close(fd);
      }
      Request request;
      request.Connection = number;
      request.Head = pending.substr(0, head_end + 2);
      pending.erase(0, head_end + 4);
      size_t body_length = 0;
      std::string lower = request.Head;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      const size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) body_length = size_t(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
      const bool unread = Answer_Unread && Answer_Unread(request.Head);
      while (!unread && pending.size() < body_length) {
        if (!Read_More(fd, pending)) return (void)close(fd);
      }
      if (!unread) {
        request.Body = pending.substr(0, body_length);
        pending.erase(0, body_length);
      }
      {
        std::lock_guard<std::mutex> lock(Lock);
        Seen.push_back(request);
      }
      const Reply reply = Answer(request);
      for (size_t sent = 0; sent < reply.Bytes.size();) {
        const ssize_t put = send(fd, reply.Bytes.data() + sent, reply.Bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return (void)close(fd);
        sent += size_t(put);
      }
      for (const char byte : reply.Trickle) {
        if (Stopped_Within(reply.Trickle_Every)) return (void)close(fd);
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return (void)close(fd);
      }
      if (unread) {
        // Holds the connection, reading nothing, until the peer stops.
        while (!Stopped_Within(std::chrono::milliseconds(60000))) {
        }
        return (void)close(fd);
      }
      if (reply.Then == After::CLOSE) return (void)close(fd);
      if (reply.Then == After::SILENT) {
        // Reads what else comes, answers nothing, until the peer stops.
        std::string ignored;
        while (Read_More(fd, ignored)) ignored.clear();
        return (void)close(fd);
      }
    }
  }

  Responder Answer;
  int Listener = -1;
  int Stop_Pipe[2] = {-1, -1};
  std::thread Acceptor;
  std::vector<std::thread> Connections;  // the acceptor's own; joined once it has ended
  mutable std::mutex Lock;
  std::vector<Request> Seen;
};

}  // namespace kw_test
