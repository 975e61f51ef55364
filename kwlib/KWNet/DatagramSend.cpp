#include "KWNet/DatagramSend.h"

#include <netinet/udp.h>

#include <cerrno>
#include <atomic>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {
std::atomic<DatagramSendGuard> Send_Guard{nullptr};
}  // namespace

DatagramSendGuard Set_Datagram_Send_Guard(DatagramSendGuard guard) { return Send_Guard.exchange(guard); }
DatagramSendGuard Get_Datagram_Send_Guard() { return Send_Guard.load(); }

int32_t Send_Datagram(int socket, const void* data, int32_t length, int32_t flags,
                      const sockaddr_in& destination) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr && !guard(destination)) {
    errno = EPERM;
    return -1;
  }
  return int32_t(sendto(socket, data, size_t(length), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination), sizeof destination));
}

int32_t Send_Datagrams(int socket, mmsghdr* messages, uint32_t count) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto* destination = static_cast<const sockaddr_in*>(messages[i].msg_hdr.msg_name);
      if (destination == nullptr || !guard(*destination)) {
        count = i;
        break;
      }
    }
    if (count == 0) {
      errno = EPERM;
      return -1;
    }
  }
  return int32_t(sendmmsg(socket, messages, count, MSG_NOSIGNAL));
}

int32_t Send_Datagram_Segments(int socket, const void* data, int32_t length, uint16_t segment,
                               const sockaddr_in& destination) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr && !guard(destination)) {
    errno = EPERM;
    return -1;
  }
  if (length <= 0 || segment == 0 || length > DATAGRAM_SEGMENTS_MAX_BYTES ||
      uint32_t(length) > uint32_t(segment) * DATAGRAM_SEGMENTS_MAX) {
    errno = EINVAL;
    return -1;
  }
  iovec vector{const_cast<void*>(data), size_t(length)};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&destination);
  message.msg_namelen = sizeof destination;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  return int32_t(sendmsg(socket, &message, MSG_NOSIGNAL));
}
