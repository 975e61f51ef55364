/*
 * Runs a two-step UDP time exchange on a worker thread and keeps the outcome for its owner. Run
 * picks the host, resolves it, connects a socket with a receive timeout and hands it to
 * Query_Time, which builds and exchanges the two requests in turn. The second request is made from
 * the first answer, so the order is fixed. Both times are stored only after the second answer has
 * passed, and clearing the busy flag is the last step, because that release store makes them
 * visible to a polling owner.
 */
#include "KWCore/NTPQuery.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Resolver.h"
#include "platform/ScopedFd.h"

namespace {

constexpr uint8_t NTP_CLIENT_HEADER = 0xE3;  // leap 3, version 4, mode 3
constexpr uint8_t NTP_POLL = 4;
constexpr uint8_t NTP_SECOND_PRECISION = 0xFA;  // -6
// Byte offsets into the packet. A timestamp takes 8 bytes, seconds then fraction, so the transmit
// timestamp at 40 ends exactly at byte 48.
constexpr size_t NTP_ROOT_DELAY = 4;
constexpr size_t NTP_ROOT_DISPERSION = 8;
constexpr size_t NTP_REFERENCE_TIMESTAMP = 16;
constexpr size_t NTP_ORIGINATE_TIMESTAMP = 24;
constexpr size_t NTP_TRANSMIT_TIMESTAMP = 40;

void Put_Big_Endian_32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

// Sends a request and takes one answer; true only for a whole 48-byte answer.
bool Exchange(int socket_fd, const uint8_t (&request)[NTPQueryThread::PACKET_SIZE],
              uint8_t (&answer)[NTPQueryThread::PACKET_SIZE]) {
  // wait: none, one datagram on a UDP socket
  if (send(socket_fd, request, sizeof(request), MSG_NOSIGNAL) != ssize_t(sizeof(request))) {
    return false;
  }
  // One byte more than a packet, so that a longer answer is told from a whole one.
  uint8_t buffer[NTPQueryThread::PACKET_SIZE + 1];
  ssize_t received;
  do {
    // wait: row Exchange
    received = recv(socket_fd, buffer, sizeof(buffer), 0);
  } while (received < 0 && errno == EINTR);
  // A failed receive (-1, also on timeout), a 47-byte answer and a longer one cut to 49 bytes all
  // end here.
  if (received != ssize_t(NTPQueryThread::PACKET_SIZE)) {
    return false;
  }
  memcpy(answer, buffer, sizeof(answer));
  return true;
}


}  // namespace

NTPQueryThread::NTPQueryThread() : WorkerThreadClass("NTPQueryThread") {}

// wait: own thread (its exchanges are bounded)
NTPQueryThread::~NTPQueryThread() { Wait_For_Exit(); }

bool NTPQueryThread::Set_Server(const char* host_name, uint16_t port) {
  // A null name is stored as an empty one, which Run replaces with DEFAULT_SERVER; the port is
  // kept as given.
  Server = host_name != nullptr ? host_name : "";
  Port = port;
  return true;
}

void NTPQueryThread::Build_First_Request(uint8_t (&packet)[PACKET_SIZE]) {
  memset(packet, 0, sizeof(packet));
  packet[0] = NTP_CLIENT_HEADER;
  packet[2] = NTP_POLL;
}

void NTPQueryThread::Build_Second_Request(const uint8_t (&first_answer)[PACKET_SIZE],
                                          uint8_t (&packet)[PACKET_SIZE]) {
  memset(packet, 0, sizeof(packet));
  packet[0] = NTP_CLIENT_HEADER;
  packet[2] = NTP_POLL;
  packet[3] = NTP_SECOND_PRECISION;
  // One second in NTP's 16.16 fixed-point format, sent as 00 01 00 00.
  Put_Big_Endian_32(packet + NTP_ROOT_DELAY, 0x00010000u);
  Put_Big_Endian_32(packet + NTP_ROOT_DISPERSION, 0x00010000u);
  // The timestamp is copied as raw wire bytes, so it needs no byte swap and keeps its fraction.
  memcpy(packet + NTP_REFERENCE_TIMESTAMP, first_answer + NTP_TRANSMIT_TIMESTAMP, 8);
  memcpy(packet + NTP_ORIGINATE_TIMESTAMP, first_answer + NTP_TRANSMIT_TIMESTAMP, 8);
}

uint64_t NTPQueryThread::Server_Time_From_Answer(const uint8_t (&answer)[PACKET_SIZE]) {
  const uint8_t* seconds = answer + NTP_TRANSMIT_TIMESTAMP;
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not
  // fit when shifted by 24.
  uint32_t value = (uint32_t(seconds[0]) << 24) | (uint32_t(seconds[1]) << 16) |
                   (uint32_t(seconds[2]) << 8) | uint32_t(seconds[3]);
  // For example, 3908988800 + 521494624 = 4430483424, which wraps to 135516128.
  return uint32_t(value + SERVER_TIME_OFFSET);
}

bool NTPQueryThread::Query_Time(int socket_fd) {
  uint8_t request[PACKET_SIZE];
  uint8_t first_answer[PACKET_SIZE];
  Build_First_Request(request);
  if (!Exchange(socket_fd, request, first_answer)) {
    return false;
  }
  uint8_t second_answer[PACKET_SIZE];
  // The request buffer is reused; the builder zeroes it first, so nothing of the first request
  // remains.
  Build_Second_Request(first_answer, request);
  if (!Exchange(socket_fd, request, second_answer)) {
    return false;
  }
  Server_Time = Server_Time_From_Answer(second_answer);
  Local_Time = Get_Current_Time();
  return true;
}

void NTPQueryThread::Run() {
  const KW_string host = Server.empty() ? KW_string(DEFAULT_SERVER) : Server;
  std::vector<uint32_t> addresses;
  if (Resolve_Host_IPv4(host, addresses)) {
    ScopedFd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    // The resolver's addresses are already in network byte order, so only the port is converted.
    address.sin_addr.s_addr = addresses[0];
    timeval timeout{RECEIVE_TIMEOUT_MS / 1000, (RECEIVE_TIMEOUT_MS % 1000) * 1000};
    // wait: none, a UDP connect only sets the peer
    if (socket_fd.Get() >= 0 &&
        setsockopt(socket_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
        connect(socket_fd.Get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0) {
      // The result is dropped: after a failure the owner sees a cleared flag and unchanged times.
      Query_Time(socket_fd.Get());
    }
  }
  // Publishes the results stored above.
  Busy.store(0, std::memory_order_release);
}
