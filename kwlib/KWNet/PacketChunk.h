// A PacketClass as a chunk file's Packet value: the record's eleven fields and the
// packet's bit stream. AckTime is the packet's receive time and SenderID its user word;
// the other fields carry the header fields of the same names.
#pragma once

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWNet/Packet.h"

void Packet_To_Chunk_Record(const PacketClass& packet, ChunkFile::ChunkPacketStruct& out);
// The fields and the stream (buffer, positions); the packet's address, flags it does
// not store (no-compress) and reserve stay.
void Packet_From_Chunk_Record(const ChunkFile::ChunkPacketStruct& record, PacketClass& packet);

bool Write_Packet(ChunkFile::ChunkFileWriterClass& writer, const PacketClass& packet);
// False, the packet unchanged, when the value cannot be read.
bool Read_Packet(ChunkFile::ChunkFileReaderClass& reader, PacketClass& packet);
