// Seeds of the message and container targets (MessageDecode, ContainerDecode), written
// by the messages' own writers and ContainerClass::write: every library message kind and
// the test kinds (objects, nesting, validated text, mixed fields), one message, a few,
// many; containers empty, with one and with many messages, a null entry, compressed,
// keyed (with the key the target uses), keyed and compressed, and runs of containers
// on one link. DatapackField: the fields of its message, both members of the registered
// type with runs of 0, 1 and 255 bytes.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "KWLive/BaseMessage.h"
#include "KWLive/ByteBuffer.h"
#include "KWLive/Compression.h"
#include "KWLive/Container.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgStream.h"
#include "KWLive/SecurityContext.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "DatapackFieldMessage.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;
using Messages = std::vector<RefCountPtr<BaseMessage>>;

// The key and IV the ContainerDecode target reads keyed containers with.
const uint8_t FUZZ_KEY[16] = {0x4B, 0x57, 0x20, 0x66, 0x75, 0x7A, 0x7A, 0x20,
                              0x6B, 0x65, 0x79, 0x20, 0x30, 0x31, 0x32, 0x33};
const uint8_t FUZZ_IV[16] = {0x69, 0x76, 0x30, 0x31};

Bytes Taken(MsgStreamClass& stream) {
  Bytes bytes(stream.Get_Size() - stream.Get_Read_Position());
  if (!bytes.empty() && stream.Read(bytes.data(), uint32_t(bytes.size())) != int32_t(bytes.size())) bytes.clear();
  return bytes;
}

// One message of every kind.
Messages Every_Kind() {
  Messages all;
  auto* ping = new KW::PingMessage;
  ping->Value = 7;
  all.emplace_back(ping);
  auto* pong = new KW::PongMessage;
  pong->Value = -7;
  all.emplace_back(pong);
  all.emplace_back(new KW::EmptyMessage);
  auto* bits = new KW::BitStreamMessage;
  bits->Bits.Put_Data(0x2A5, 11);
  all.emplace_back(bits);
  all.emplace_back(new KW::IPCHelloMessage(4242));
  auto* test = new KW::TestMessage;
  test->Value = 1;
  test->Text = "text";
  test->Value64 = 0x8000000000000001ull;
  all.emplace_back(test);
  auto* objects = new message_test::ObjectsTestMessage;
  objects->Name = NameRefClass("Seed_Name");
  objects->Bits.Resize(13, true);
  objects->Stream.Put_Data(5, 3);
  auto* inner = new message_test::NestTestMessage;
  inner->Tail = 9;
  objects->Nested = RefCountPtr<BaseMessage>(inner);
  objects->Tail = 3;
  all.emplace_back(objects);
  auto* nest = new message_test::NestTestMessage;
  auto* level = nest;
  for (int i = 0; i < 5; ++i) {
    auto* next = new message_test::NestTestMessage;
    next->Tail = uint8_t(i);
    level->Inner = RefCountPtr<BaseMessage>(next);
    level = next;
  }
  all.emplace_back(nest);
  auto* checked = new message_test::CheckedTestMessage;
  checked->Text = "no cross";
  checked->Number = 12;
  all.emplace_back(checked);
  auto* mixed = new message_test::MixedTestMessage;
  mixed->Fill_Sample();
  all.emplace_back(mixed);
  return all;
}

void Message_Runs(Output& out, const Messages& kinds) {
  for (const RefCountPtr<BaseMessage>& message : kinds) {
    MsgStreamClass stream;
    const bool ok = message->write(stream).ok();
    std::string name = message->Get_Msg_ID()->Get_Name();
    if (name.rfind("MsgID::", 0) == 0) name.erase(0, 7);
    for (char& c : name) c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    out.Add("MessageDecode", "one-" + name, Taken(stream), ok);
  }
  MsgStreamClass all;
  bool ok = true;
  for (const RefCountPtr<BaseMessage>& message : kinds) ok = message->write(all).ok() && ok;
  out.Add("MessageDecode", "every-kind", Taken(all), ok);
  MsgStreamClass many;
  for (int i = 0; i < 40; ++i) ok = kinds[size_t(i) % 2]->write(many).ok() && ok;
  out.Add("MessageDecode", "many", Taken(many), ok);
}

void Containers(Output& out, const Messages& kinds) {
  RefCountPtr<KW::ComSecurityContext> key;
  const bool keyed_ok = Create_Security_Context(key, FUZZ_KEY, 16, FUZZ_IV, 16);
  struct Content {
    const char* Name;
    Messages List;
  };
  Messages many;
  for (int i = 0; i < 30; ++i) many.push_back(kinds[size_t(i) % kinds.size()]);
  const Content contents[] = {
      {"empty", {}},
      {"one", {kinds[0]}},
      {"null-entry", {kinds[5], RefCountPtr<BaseMessage>()}},
      {"every-kind", kinds},
      {"many", many},
  };
  struct Form {
    const char* Name;
    bool Keyed;
    bool Compressed;
  };
  const Form forms[] = {{"plain", false, false}, {"compressed", false, true}, {"keyed", true, false},
                        {"keyed-compressed", true, true}};
  for (const Form& form : forms) {
    for (const Content& content : contents) {
      // Two containers of the same messages on one link: the second compresses with
      // the first's history and takes the next sequence number.
      for (int count : {1, 2}) {
        if (count == 2 && content.List.size() != kinds.size()) continue;
        MsgStreamClass stream;
        RefCountPtr<ZLibCompression> compression(new ZLibCompression());
        RefCountPtr<ContainerSequenceClass> sequence(new ContainerSequenceClass());
        bool ok = !form.Keyed || keyed_ok;
        for (int i = 0; i < count; ++i) {
          ContainerClass container;
          for (const RefCountPtr<BaseMessage>& m : content.List) container.Add_Message(m.Get());
          ok = container.write(stream, form.Keyed ? key.Get() : nullptr,
                               form.Compressed ? compression.Get() : nullptr, sequence.Get())
                   .ok() &&
               ok;
        }
        out.Add("ContainerDecode", std::string(form.Name) + "-" + content.Name + (count == 2 ? "-twice" : ""),
                Taken(stream), ok);
      }
    }
  }
}

}  // namespace

// A datapack of the registered run type (written with the key and the run's length).
RefCountPtr<DatapackClass> Run_Of(size_t length, uint8_t fill) {
  auto* pack = new datapack_field::RunPack;
  pack->Bytes.assign(length, fill);
  return RefCountPtr<DatapackClass>(pack);
}

void Datapack_Fields(Output& out) {
  using datapack_field::FuzzMessage;
  struct Layout {
    const char* Name;
    size_t First;
    size_t Second;
    uint8_t Tail;
  };
  const Layout layouts[] = {{"empty-runs", 0, 0, 0}, {"one-byte", 1, 0, 0xFF}, {"longest-runs", 255, 255, 7},
                            {"mixed", 0, 17, 1}};
  for (const Layout& layout : layouts) {
    FuzzMessage message;
    message.First = Run_Of(layout.First, 0xA5);
    message.Second = Run_Of(layout.Second, 0x00);
    message.Tail = layout.Tail;
    MsgStreamClass stream;
    const bool ok = FuzzMessage::Msg_ID.Write_Fields(message, stream).ok();
    out.Add("DatapackField", layout.Name, Taken(stream), ok);
  }
}

int main(int argc, char** argv) {
  Output out(argc, argv);
  Datapack_Fields(out);
  const Messages kinds = Every_Kind();
  Message_Runs(out, kinds);
  Containers(out, kinds);
  return out.Finish("messages and containers");
}
