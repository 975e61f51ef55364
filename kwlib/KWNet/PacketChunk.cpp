/*
 * Converts packets to and from the record a chunk file stores, and wraps that in a write and a
 * read call. Address, no-compress flag, reserve and size-prefix feature are not in the record, so
 * a packet read back keeps its own. The receive time travels as AckTime and the user word as
 * SenderID.
 */
#include "KWNet/PacketChunk.h"

void Packet_To_Chunk_Record(const PacketClass& packet, ChunkFile::ChunkPacketStruct& out) {
  out.PacketID = packet.Get_ID();
  out.PacketType = int32_t(packet.Get_Type());
  out.ResendCount = packet.Get_Resend_Count();
  out.FirstSendTime = packet.Get_First_Send_Time();
  out.LastSendTime = packet.Get_Last_Send_Time();
  out.AckTime = packet.Get_Receive_Time();
  out.SenderID = packet.Get_User_Word();
  out.PacketCRC = packet.Get_CRC();
  out.PacketSizePrefixValue = packet.Get_Size_Prefix();
  out.Secured = packet.Is_Secure();
  out.Compressed = packet.Is_Compressed();
  out.Stream = static_cast<const DynamicBitStreamClass&>(packet);
}

void Packet_From_Chunk_Record(const ChunkFile::ChunkPacketStruct& record, PacketClass& packet) {
  // The qualified call copies stream contents alone and bypasses the packet's override.
  static_cast<DynamicBitStreamClass&>(packet).DynamicBitStreamClass::operator=(record.Stream);
  packet.Set_ID(record.PacketID);
  packet.Set_Type(uint32_t(record.PacketType));
  packet.Set_Resend_Count(record.ResendCount);
  packet.Set_First_Send_Time(record.FirstSendTime);
  packet.Set_Last_Send_Time(record.LastSendTime);
  packet.Set_Receive_Time(record.AckTime);
  packet.Set_User_Word(record.SenderID);
  packet.Set_CRC(record.PacketCRC);
  packet.Set_Size_Prefix(record.PacketSizePrefixValue);
  packet.Set_Secure(record.Secured);
  packet.Set_Compressed(record.Compressed);
}

bool Write_Packet(ChunkFile::ChunkFileWriterClass& writer, const PacketClass& packet) {
  ChunkFile::ChunkPacketStruct record;
  Packet_To_Chunk_Record(packet, record);
  return writer.Write_Packet(record);
}

bool Read_Packet(ChunkFile::ChunkFileReaderClass& reader, PacketClass& packet) {
  ChunkFile::ChunkPacketStruct record;
  // On failure the caller's packet is left untouched, as the record is filled first.
  if (!reader.Read_Packet(record)) return false;
  Packet_From_Chunk_Record(record, packet);
  return true;
}
