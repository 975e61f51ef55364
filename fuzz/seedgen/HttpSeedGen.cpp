// Seeds of the reply-header targets, as the HTTP test peers write them: the peer
// (kwlib/testing/http_test_peer.py and its download and REST paths) is started on
// 127.0.0.1 and asked for each reply over a plain socket; the reply head is kept, its
// Date value fixed so that the seeds do not change from run to run.
// HttpHeaders: the head's lines (status line, headers, blank line) of plain, error,
// redirect, empty and ranged replies. DownloadHeaders: a Content-Length or Content-Range
// value as the first line, then the head of the download reply it came from (size
// probes, whole and ranged answers, the largest size the client takes and one past it,
// ranges the client must refuse). RESTHeaderLines: the REST replies' heads, with
// interim status lines, other statuses and reasons, extra header lines, HEAD answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/HttpTestPeer.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

// The whole reply to one request on its own connection; empty when none came.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, size_t(got));
    }
  }
  close(fd);
  return reply;
}

// The reply's head up to and including its blank line (interim heads included), with
// the Date value fixed; empty when there is no whole head.
std::string Head(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  while (end != std::string::npos && reply.compare(end + 4, 5, "HTTP/") == 0) end = reply.find("\r\n\r\n", end + 4);
  if (end == std::string::npos) return {};
  std::string head = reply.substr(0, end + 4);
  const size_t date = head.find("\r\nDate: ");
  if (date != std::string::npos) {
    const size_t value = date + 8;
    head.replace(value, head.find("\r\n", value) - value, "Thu, 01 Jan 2026 00:00:00 GMT");
  }
  return head;
}

std::string Header_Value(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t value = at + 4 + name.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

std::string Request(const std::string& method, const std::string& path, const std::string& headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: peer.test\r\n" + headers + "Connection: close\r\n\r\n";
}

Bytes To_Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

void Plain(Output& out, int port) {
  const std::string target = "HttpHeaders";
  struct Layout {
    const char* Name;
    std::string Request;
  };
  const Layout layouts[] = {
      {"text", Request("GET", "/text")},
      {"empty", Request("GET", "/empty")},
      {"status-404", Request("GET", "/missing")},
      {"redirect-302", Request("GET", "/moved")},
      {"redirect-307", Request("POST", "/again", "Content-Length: 0\r\n")},
      {"big", Request("GET", "/big")},
      {"ranged", Request("GET", "/dl/file?size=100", "Range: bytes=10-19\r\n")},
      {"rest-extra-lines", Request("GET", "/rest/echo", "X-Peer-Head-Hex: " +
                                                           Hex("X-A: 1\r\nX-A: 2\r\nLocation: /x\r\n") +
                                                           "\r\n")},
  };
  for (const Layout& layout : layouts) out.Add(target, layout.Name, To_Bytes(Head(Exchange(port, layout.Request))));
}

void Downloads(Output& out, int port) {
  const std::string target = "DownloadHeaders";
  // Content-Length first: the size probes.
  struct Probe {
    const char* Name;
    std::string Query;
  };
  const Probe probes[] = {
      {"probe-empty", "size=0"},
      {"probe-small", "size=4096"},
      {"probe-largest", "size=1&head_length=9223372036854775807"},
      {"probe-past-largest", "size=1&head_length=9223372036854775808"},
      {"probe-twenty-digits", "size=1&head_length=18446744073709551616"},
      {"probe-leading-zeros", "size=1&head_length=0000000000000000000000042"},
      {"probe-not-digits", "size=1&head_length=12x"},
      {"probe-negative", "size=1&head_length=-1"},
      {"probe-status-404", "size=10&head_status=404"},
  };
  for (const Probe& probe : probes) {
    const std::string head = Head(Exchange(port, Request("HEAD", "/dl/file?" + probe.Query)));
    out.Add(target, probe.Name, To_Bytes(Header_Value(head, "Content-Length") + "\n" + head), !head.empty());
  }
  // Content-Range first: the ranged answers.
  struct Range {
    const char* Name;
    std::string Query, Range;
  };
  const Range ranges[] = {
      {"range-first", "size=1000", "bytes=0-99"},
      {"range-middle", "size=1000", "bytes=100-199"},
      {"range-open-end", "size=1000", "bytes=900-"},
      {"range-one-byte", "size=1", "bytes=0-0"},
      {"range-whole-answer", "size=300&ignore_ranges=1", "bytes=100-199"},
      {"range-missing", "size=300&no_content_range=1", "bytes=100-199"},
      {"range-end-before-start", "size=300&content_range=bytes%2050-10/300", "bytes=0-9"},
      {"range-end-at-total", "size=300&content_range=bytes%200-300/300", "bytes=0-9"},
      {"range-largest-total", "size=300&content_range=bytes%200-9/9223372036854775807", "bytes=0-9"},
      {"range-past-largest", "size=300&content_range=bytes%200-9/99999999999999999999", "bytes=0-9"},
      {"range-unknown-total", "size=300&content_range=bytes%200-9/*", "bytes=0-9"},
      {"range-other-unit", "size=300&content_range=items%200-9/300", "bytes=0-9"},
  };
  for (const Range& range : ranges) {
    const std::string head =
        Head(Exchange(port, Request("GET", "/dl/file?" + range.Query, "Range: " + range.Range + "\r\n")));
    const std::string content_range = Header_Value(head, "Content-Range");
    const std::string first = content_range.empty() ? Header_Value(head, "Content-Length") : content_range;
    out.Add(target, range.Name, To_Bytes(first + "\n" + head), !head.empty());
  }
  const std::string refused = Head(Exchange(port, Request("GET", "/dl/file?size=300&status=416", "Range: bytes=0-9\r\n")));
  out.Add(target, "status-416", To_Bytes(Header_Value(refused, "Content-Length") + "\n" + refused), !refused.empty());
}

void Rest(Output& out, int port) {
  const std::string target = "RESTHeaderLines";
  struct Layout {
    const char* Name;
    std::string Method, Headers;
  };
  const Layout layouts[] = {
      {"ok", "GET", ""},
      {"created", "POST", "Content-Length: 0\r\nX-Peer-Status: 201 Created\r\n"},
      {"no-reason", "GET", "X-Peer-Status: 204 \r\n"},
      {"long-reason", "GET", "X-Peer-Status: 503 Service Unavailable: try again later\r\n"},
      {"status-999", "GET", "X-Peer-Status: 999 Odd\r\n"},
      {"interim-continue", "PUT", "Content-Length: 0\r\nX-Peer-Interim: 100 Continue\r\n"},
      {"interim-then-error", "POST",
       "Content-Length: 0\r\nX-Peer-Interim: 103 Early Hints\r\nX-Peer-Status: 400 Bad Request\r\n"},
      {"type-and-body", "GET", "X-Peer-Type: text/plain; charset=utf-8\r\nX-Peer-Body-Hex: 6869\r\n"},
      {"extra-lines", "GET",
       "X-Peer-Head-Hex: " + Hex("X-Request-Id: abc\r\nSet-Cookie: a=b; Path=/\r\nNoColonLine\r\n") +
           "\r\n"},
      {"head", "HEAD", ""},
      {"delete", "DELETE", "X-Peer-Status: 404 Not Found\r\n"},
  };
  for (const Layout& layout : layouts) {
    const std::string head = Head(Exchange(port, Request(layout.Method, "/rest/echo", layout.Headers)));
    out.Add(target, layout.Name, To_Bytes(head));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  kw_test::PeerTempFolder folder("kw-seedgen-http");
  kw_test::HttpTestPeer peer;
  const std::string replies =
      "{\"/text\": [\"hello\"], \"/empty\": [\"\"], \"/missing\": [\"!status 404 Not Found\"],"
      " \"/moved\": [\"!redirect 302 http://127.0.0.1/new\"], \"/again\": [\"!redirect 307 /again2\"],"
      " \"/big\": [\"!big 100\"]}";
  if (!peer.Start(folder.Path + "/record", replies)) {
    std::fprintf(stderr, "the HTTP test peer did not start\n");
    return 1;
  }
  Plain(out, peer.Port);
  Downloads(out, peer.Port);
  Rest(out, peer.Port);
  peer.Stop();
  return out.Finish("HTTP reply heads");
}
