// Helpers of the scheduler and signal tests: chunk files in memory, and a task class
// with a factory that saves an id of its own.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWSignal/ChunkHelpers.h"
#include "KWSignal/ScheduledTask.h"

namespace signal_test {

using Bytes = std::vector<uint8_t>;

// The bytes `write` puts into a chunk file of the given flags.
template <class F>
Bytes Write_Chunk_File(uint32_t flags, F&& write, bool* result = nullptr) {
  MemoryFileClass file;
  bool ok = false;
  {
    ChunkFile::ChunkFileWriterClass writer(&file, flags);
    ok = write(writer);
    ok = writer.Finish() && ok;
  }
  if (result != nullptr) *result = ok;
  const uint8_t* data = file.Get_Buffer();
  return data == nullptr ? Bytes() : Bytes(data, data + file.Size());
}

// Runs read(reader) over a copy of the bytes.
template <class F>
auto Read_Chunk_File(const Bytes& bytes, F&& read) {
  MemoryFileClass file;
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFile::ChunkFileReaderClass reader(&file);
  return read(reader);
}

#ifdef KW_SIGNAL_TEST_DATA_DIR
// The bytes of a fixture file of this folder; empty when it does not open.
inline Bytes Read_Test_Data(const char* name) {
  std::string path = KW_SIGNAL_TEST_DATA_DIR;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

// A task with an id (saved in chunk 1 after the base's chunks) and an action run when
// it is serviced.
class IdTask : public ScheduledTaskImpl<IdTask> {
 public:
  static constexpr char FACTORY_NAME[] = "SignalTestIdTask";

  IdTask() = default;
  explicit IdTask(int32_t id) : Id(id) {}

  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options) override {
    bool ok = ScheduledTaskClass::Save(writer, options);
    ok = writer.Open_Chunk("ID_TASK_CHUNK", 1) && ok;
    ok = kwsignal_detail::Write_Micro_Chunk(writer, "ID", 0, [&] { return writer.Write_Int32(Id); }) && ok;
    return writer.Close_Chunk() && ok;
  }
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass&) override {
    // The base reads chunk 0 and skips the rest; read the id chunk here first.
    bool ok = true;
    while (reader.Open_Chunk()) {
      if (reader.Get_Current_Chunk_ID() == 0) {
        ok = Load_Atomic_Data(reader) && ok;
      } else if (reader.Get_Current_Chunk_ID() == 1) {
        while (reader.Open_Micro_Chunk()) {
          if (reader.Get_Current_Micro_Chunk_ID() == 0) ok = reader.Read_Int32(Id) && ok;
          reader.Close_Micro_Chunk();
        }
      }
      ok = reader.Close_Chunk() && ok;
    }
    return ok;
  }
  void Service_Impl(KWTimeType now) override {
    if (Log != nullptr) Log->push_back(Id);
    if (Action) Action(*this, now);
  }

  int32_t Id = 0;
  std::vector<int32_t>* Log = nullptr;
  std::function<void(IdTask&, KWTimeType)> Action;
};

}  // namespace signal_test
