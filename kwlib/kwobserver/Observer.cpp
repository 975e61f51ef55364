// Observers and topic keys.
#include "kwobserver/Observer.h"

namespace KWObserver {

NameRefClass Make_Type_Key(const char* type_name) {
  // Permanent: keys live in function statics that may be used until the process ends.
  return NameRefClass::Adopt(Acquire_Name_Entry(type_name, true));
}

void ObserverBase::Notify(const void* subject, const NameRefClass& topic, void* message) {
  const bool same_topic = topic == Get_Topic_Key();
  KW_ASSERT_EX(same_topic, "topic == Get_Topic_Key()", COMPONENT_FACILITY, nullptr, true);
  if (!same_topic) return;  // never hand a message to an observer of another type
  Invoke_Message(subject, message);
}

}  // namespace KWObserver
