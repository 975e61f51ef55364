/*
 * Passes datagrams to sendto and sendmmsg after asking one process-wide guard about the
 * destinations. The guard is an atomic function pointer that each send function loads once per
 * call, so an exchange made meanwhile takes effect from the next call. Set_Datagram_Segments sends
 * nothing: it prepares a message's control data and has to run before that message goes to
 * Send_Datagrams.
 */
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
  // wait: none, the packet handler's sockets are non-blocking
  return int32_t(sendto(socket, data, size_t(length), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination), sizeof destination));
}

int32_t Send_Datagrams(int socket, mmsghdr* messages, uint32_t count) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto* destination = static_cast<const sockaddr_in*>(messages[i].msg_hdr.msg_name);
      if (destination == nullptr || !guard(*destination)) {
        // Shortening the run keeps the messages before the refused one: with four messages and the
        // third refused, i is 2 and two are sent.
        count = i;
        break;
      }
    }
    if (count == 0) {
      errno = EPERM;
      return -1;
    }
  }
  // wait: none, the packet handler's sockets are non-blocking
  return int32_t(sendmmsg(socket, messages, count, MSG_NOSIGNAL));
}

void Set_Datagram_Segments(mmsghdr& message, uint8_t* control, uint16_t segment) {
  std::memset(control, 0, DATAGRAM_SEGMENTS_CONTROL_BYTES);
  message.msg_hdr.msg_control = control;
  message.msg_hdr.msg_controllen = DATAGRAM_SEGMENTS_CONTROL_BYTES;
  // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both are set before it.
  cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
}
