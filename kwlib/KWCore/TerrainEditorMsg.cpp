/*
 * Turns a message into a fixed-layout byte block and back, and delivers that block to another
 * process's window. A send finds the window, takes the process-wide mutex, serialises the message
 * and polls until an answer, a failure or the time limit. The receiving side checks the block's
 * size before it decodes the same offsets. Both directions share the float and text helpers, so a
 * layout change has to be made in the writer and the reader together.
 */
#include "KWCore/TerrainEditorMsg.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "KWCore/Assert.h"
#include "KWCore/KWTime.h"
#include "KWCore/OSHelpers.h"

namespace {

// Sends of one process go one at a time.
std::timed_mutex& Send_Mutex() {
  // Never deleted, so no static destructor can destroy it while another thread is still sending
  // during exit.
  static std::timed_mutex* mutex = new std::timed_mutex;  // used until exit
  return *mutex;
}

// Waits on the library clock (a test clock drives it) for the send mutex.
bool Lock_Send_Mutex(uint32_t timeout_ms) {
  const uint64_t start = Get_Elapsed_Milliseconds();
  for (;;) {
    // The try comes before the time check, so even a timeout of 0 gets one attempt. On true the
    // caller owns the mutex and must unlock it.
    if (Send_Mutex().try_lock()) return true;
    if (Get_Elapsed_Milliseconds() - start >= timeout_ms) return false;
    Clock_Sleep(1);
  }
}

void Put_Float(uint8_t* out, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  // Shifting fixes the byte order whatever the host's: 1.0f has the bits 0x3F800000 and is written
  // as 00 00 80 3F.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(bits >> (8 * i));
}

float Get_Float(const uint8_t* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  uint32_t bits = uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
                  (uint32_t(in[3]) << 24);
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// Copies length bytes (which must fit) and zeroes the rest of the field.
void Put_Text(char (&field)[TerrainEditorMsg::TEXT_SIZE], const char* text, size_t length) {
  memset(field, 0, sizeof(field));
  if (length > 0) memcpy(field, text, length);
}

}  // namespace

TerrainEditorMsg::TerrainEditorMsg(const char* object_type, const char* second_text,
                                   const TerrainEditorVector& first,
                                   const TerrainEditorVector& second)
    : First_Vector(first), Second_Vector(second) {
  KW_ASSERT(object_type != nullptr);
  const char* type = object_type != nullptr ? object_type : "";
  const char* text = second_text != nullptr ? second_text : "";
  Set_Texts(type, strlen(type), text, strlen(text));
}

TerrainEditorMsg::TerrainEditorMsg(const KW_string& object_type, const KW_string& second_text,
                                   const TerrainEditorVector& first,
                                   const TerrainEditorVector& second)
    : First_Vector(first), Second_Vector(second) {
  KW_ASSERT(!object_type.empty());
  // An embedded NUL ends the text, as it would for a C string.
  Set_Texts(object_type.c_str(), strlen(object_type.c_str()), second_text.c_str(),
            strlen(second_text.c_str()));
}

void TerrainEditorMsg::Set_Texts(const char* object_type, size_t object_length,
                                 const char* second_text, size_t second_length) {
  // The strict comparison keeps one byte for the NUL: 255 fits, 256 does not.
  const bool fits = object_length < TEXT_SIZE && second_length < TEXT_SIZE;
  KW_ASSERT_MSG(fits, "terrain-editor texts are limited to 255 bytes; the message is not sent");
  Sendable = fits;
  // A text that is too long is still stored, cut to 255 bytes and terminated, so the getters stay
  // usable; Sendable alone stops it from going out.
  Put_Text(Object_Type, object_type, std::min(object_length, TEXT_SIZE - 1));
  Put_Text(Second_Text, second_text, std::min(second_length, TEXT_SIZE - 1));
}

void TerrainEditorMsg::Copy(const TerrainEditorMsg& source) {
  memcpy(Object_Type, source.Object_Type, TEXT_SIZE);
  memcpy(Second_Text, source.Second_Text, TEXT_SIZE);
  First_Vector = source.First_Vector;
  Second_Vector = source.Second_Vector;
  // The flag must travel with the texts, or a copy of a cut message could be sent.
  Sendable = source.Sendable;
}

void TerrainEditorMsg::Write_Block(uint8_t (&block)[BLOCK_SIZE]) const {
  memset(block, 0, sizeof(block));
  memcpy(block, Object_Type, TEXT_SIZE);
  memcpy(block + TEXT_SIZE, Second_Text, TEXT_SIZE);
  const float values[6] = {First_Vector.X,  First_Vector.Y,  First_Vector.Z,
                           Second_Vector.X, Second_Vector.Y, Second_Vector.Z};
  // The floats follow the two text fields: i = 3 gives 512 + 12 = 524, the second vector's X.
  for (int i = 0; i < 6; ++i) Put_Float(block + 2 * TEXT_SIZE + 4 * i, values[i]);
}

KW_string TerrainEditorMsg::Find_Terrain_Editor_Window() {
  for (const CopyDataWindowInfo& window : Enumerate_Copy_Data_Windows()) {
    // The class test comes first and spares other windows the process lookup.
    if (strcasecmp(window.Class_Name.c_str(), WINDOW_CLASS) != 0) continue;
    KW_string image;
    Get_Process_Image_Name(window.Process_Id, true, image);
    if (strcasecmp(image.c_str(), EDITOR_DEBUG_IMAGE) == 0 ||
        strcasecmp(image.c_str(), EDITOR_IMAGE) == 0) {
      return window.Path;
    }
  }
  return KW_string();
}

bool TerrainEditorMsg::Send_To_Terrain_Editor() {
  // Cleared first, so a refused send does not leave the window of an earlier one. After a later
  // failure it still names the window that was tried.
  Editor_Window.clear();
  if (!Sendable) return false;
  Editor_Window = Find_Terrain_Editor_Window();
  if (Editor_Window.empty()) return false;
  if (!Lock_Send_Mutex(SEND_TIMEOUT_MS)) return false;
  // The mutex is already held here; the guard adopts it and unlocks it on every return below.
  std::lock_guard<std::timed_mutex> hold(Send_Mutex(), std::adopt_lock);

  uint8_t block[BLOCK_SIZE];
  Write_Block(block);
  // The connect counts in the send's time, as the delivery does in a timed send.
  const uint64_t start = Get_Elapsed_Milliseconds();
  CopyDataSend send;
  if (!send.Start(Editor_Window, {COPY_DATA_ID, uint32_t(BLOCK_SIZE), block},
                  std::min(COPY_DATA_SEND_CONNECT_MS, SEND_TIMEOUT_MS))) {
    return false;
  }
  for (;;) {
    uint32_t answer = 0;
    const CopyDataSend::AnswerState state = send.Check_Answer(answer);
    // Any answer counts as success, since its value is not examined. It is checked before the
    // time, so one that is ready at the deadline still counts.
    if (state == CopyDataSend::ANSWER_RECEIVED) return true;
    if (state == CopyDataSend::ANSWER_FAILED) return false;
    if (Get_Elapsed_Milliseconds() - start >= SEND_TIMEOUT_MS) return false;
    Clock_Sleep(1);
  }
}

bool TerrainEditorMsg::Make_Shared_Message(RefCountPtr<TerrainEditorMsg>& out,
                                           const CopyDataStruct* data) {
  // Reset first, so every refusal leaves the caller with null.
  out = nullptr;
  const bool has_data = data != nullptr && data->lpData != nullptr;
  KW_ASSERT_MSG(has_data, "msg_data != NULL");
  if (!has_data) return false;
  KW_ASSERT_MSG(data->cbData == BLOCK_SIZE, "a terrain-editor block is 548 bytes");
  // Tested again because the assert does not stop execution; the fixed offsets read below rely on
  // this size.
  if (data->cbData != BLOCK_SIZE) return false;
  const uint8_t* block = static_cast<const uint8_t*>(data->lpData);
  RefCountPtr<TerrainEditorMsg> message(new TerrainEditorMsg);
  // A text without a NUL in its field keeps its first 255 bytes.
  const char* type = reinterpret_cast<const char*>(block);
  const char* text = reinterpret_cast<const char*>(block + TEXT_SIZE);
  Put_Text(message->Object_Type, type, strnlen(type, TEXT_SIZE - 1));
  Put_Text(message->Second_Text, text, strnlen(text, TEXT_SIZE - 1));
  const uint8_t* floats = block + 2 * TEXT_SIZE;
  message->First_Vector = {Get_Float(floats), Get_Float(floats + 4), Get_Float(floats + 8)};
  message->Second_Vector = {Get_Float(floats + 12), Get_Float(floats + 16), Get_Float(floats + 20)};
  out = message;
  return true;
}
