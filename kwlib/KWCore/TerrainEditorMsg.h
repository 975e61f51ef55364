// The message a game process sends to a running terrain editor.
//
// A TerrainEditorMsg carries an object type, a second text (each at most 255 bytes)
// and two three-float vectors. Send_To_Terrain_Editor finds the editor's window (class
// "KW_TERRAIN_EDITOR" in a process whose image is "KWTerrainEditorD.exe" or
// "KWTerrainEditor.exe", compared without case), and sends the 548-byte block with
// dwData 0xC0DEF00D, waiting at most 10 s for the connection and the editor's answer
// together; sends of one process go one at a time, each waiting at most 10 s for its
// turn. Waits run on the library clock, the window search (one enumeration of the
// copied-data windows: a bounded count of entries and tries, and retries of busy windows
// for at most COPY_DATA_ENUMERATION_MS) on the system's. A send so returns within
// SEND_BOUND_MS and that bounded work, however many windows there are and whatever they do.
//
// Block layout (little-endian): object type [0, 256), second text [256, 512), each
// NUL-terminated and zero after the NUL; first vector x, y, z at 512, 516, 520; second
// vector at 524, 528, 532; 12 reserved zero bytes at 536.
//
// A text longer than 255 bytes is reported (non-fatal assert) and the message refuses
// to send: a cut object type would name another object. Make_Shared_Message refuses
// (null, reported) a block with no data or whose cbData is not 548; a received text with
// no NUL in its 256 bytes keeps its first 255.
//
// Thread safety: a message object belongs to one thread; any number of threads may send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KWCore/RefCount.h"
#include "platform/CopyDataWindow.h"
#include "platform/Types.h"

struct TerrainEditorVector {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
};

class TerrainEditorMsg : public RefCountClass {
 public:
  static constexpr size_t TEXT_SIZE = 256;
  static constexpr size_t BLOCK_SIZE = 548;
  static constexpr size_t COPIED_SIZE = 536;
  static constexpr uint32_t COPY_DATA_ID = 0xC0DEF00Du;
  static constexpr uint32_t SEND_TIMEOUT_MS = 10000;
  // The window search, the wait for the turn and the send with its answer (20.25 s).
  static constexpr uint32_t SEND_BOUND_MS = COPY_DATA_ENUMERATION_MS + 2 * SEND_TIMEOUT_MS;
  static constexpr const char* WINDOW_CLASS = "KW_TERRAIN_EDITOR";
  static constexpr const char* EDITOR_DEBUG_IMAGE = "KWTerrainEditorD.exe";
  static constexpr const char* EDITOR_IMAGE = "KWTerrainEditor.exe";

  TerrainEditorMsg() = default;
  TerrainEditorMsg(const char* object_type, const char* second_text,
                   const TerrainEditorVector& first, const TerrainEditorVector& second);
  TerrainEditorMsg(const KW_string& object_type, const KW_string& second_text,
                   const TerrainEditorVector& first, const TerrainEditorVector& second);

  // The texts and vectors of source (the editor window is not copied).
  void Copy(const TerrainEditorMsg& source);

  const char* Get_Object_Type() const { return Object_Type; }
  const char* Get_Second_Text() const { return Second_Text; }
  const TerrainEditorVector& Get_First_Vector() const { return First_Vector; }
  const TerrainEditorVector& Get_Second_Vector() const { return Second_Vector; }
  // Whether both texts fit; a message that does not is never sent.
  bool Is_Sendable() const { return Sendable; }
  const KW_string& Get_Editor_Window() const { return Editor_Window; }

  // The 548-byte block of this message.
  void Write_Block(uint8_t (&block)[BLOCK_SIZE]) const;
  bool Send_To_Terrain_Editor();

  // The path of the editor's window, empty when none matches.
  static KW_string Find_Terrain_Editor_Window();
  static bool Make_Shared_Message(RefCountPtr<TerrainEditorMsg>& out, const CopyDataStruct* data);

 private:
  void Set_Texts(const char* object_type, size_t object_length, const char* second_text,
                 size_t second_length);

  char Object_Type[TEXT_SIZE] = {};
  char Second_Text[TEXT_SIZE] = {};
  TerrainEditorVector First_Vector;
  TerrainEditorVector Second_Vector;
  bool Sendable = true;
  KW_string Editor_Window;
};
