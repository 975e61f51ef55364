// A program built against an installed KWLib: starts the library, writes and reads back
// a chunk file on disk, and sends one UDP datagram to a socket of its own on 127.0.0.1.
// Exit code 0 when all three worked; each failure prints its step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KWCore/LibraryInit.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWNet/IPAddress.h"
#include "KWNet/PacketHandler.h"

namespace {

int Fail(const char* step) {
  std::fprintf(stderr, "consumer: %s failed\n", step);
  return 1;
}

constexpr uint32_t CHUNK_ID = 0x4b57;
constexpr int32_t CHUNK_VALUE = 1234567;

bool Write_Chunk_File(const std::string& path) {
  FileClass file(path.c_str());
  if (!file.Open(FileClass::MODE_WRITE)) return false;
  ChunkFile::ChunkFileWriterClass writer(&file);
  bool ok = writer.Is_Valid() && writer.Open_Chunk(CHUNK_ID) && writer.Write_Int32(CHUNK_VALUE) &&
            writer.Close_Chunk() && writer.Finish();
  file.Close();
  return ok;
}

bool Read_Chunk_File(const std::string& path) {
  FileClass file(path.c_str());
  if (!file.Open(FileClass::MODE_READ)) return false;
  ChunkFile::ChunkFileReaderClass reader(&file);
  int32_t value = 0;
  bool ok = reader.Is_Valid() && reader.Open_Chunk() && reader.Get_Current_Chunk_ID() == CHUNK_ID &&
            reader.Read_Int32(value) && value == CHUNK_VALUE && reader.Close_Chunk();
  file.Close();
  return ok;
}

}  // namespace

int main() {
  Ensure_Library_Initialized();
  // Reads come from archives unless the loose-file rule is off or the name registered:
  // this program reads its own file from disk.
  Set_Loose_File_Rule(false);

  char folder[] = "/tmp/kwlib-consumer-XXXXXX";
  if (!mkdtemp(folder)) return Fail("mkdtemp");
  std::string path = std::string(folder) + "/sample.chunk";
  bool chunk_ok = Write_Chunk_File(path) && Read_Chunk_File(path);
  unlink(path.c_str());
  rmdir(folder);
  if (!chunk_ok) return Fail("chunk file");

  // The receiver: a plain socket on 127.0.0.1, port chosen by the system.
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("receiver socket");
  }

  PacketHandlerClass handler("ConsumerHandler");
  if (!handler.Init(0, true, false, nullptr)) return Fail("packet handler");
  const char message[] = "kwlib consumer";
  IPAddressClass destination = IPAddressClass::From_Sockaddr(address);
  if (!handler.Send_Raw_Packet(reinterpret_cast<const uint8_t*>(message), int32_t(sizeof(message)),
                               destination, nullptr)) {
    return Fail("send");
  }
  pollfd wait{receiver, POLLIN, 0};
  char received[64] = {};
  if (poll(&wait, 1, 30000) != 1 || recv(receiver, received, sizeof(received), 0) != ssize_t(sizeof(message)) ||
      std::memcmp(received, message, sizeof(message)) != 0) {
    return Fail("receive");
  }
  handler.Shutdown();
  close(receiver);
  std::printf("consumer: library started, chunk file read back, datagram received on 127.0.0.1\n");
  return 0;
}
