// Test helpers for the data-scheme exports: a scratch folder with an empty scheme
// table, a file's text, xmllint as an outside checker, and a table holding every form.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KWData/DataScheme.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "platform/ChildProcess.h"
#include "testing/TestDeadlines.h"

namespace scheme_test {

// Builds data-scheme types by hand for export tests and runs outside programs to check the
// results. SetUp and TearDown empty the process-wide scheme table around each test, inside the
// scratch folder's own setup and cleanup. New_Type creates types that the fixture owns; Member,
// Element and Attribute return values that a test adjusts and then puts into those types. Nothing
// here registers a type in the table, so a test does that itself. The free functions after the
// class do not depend on the fixture.
class SchemeExportTest : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    file_test::ScratchFolderTest::SetUp();
    Clear_Data_Schemes();
  }
  // The table is emptied while the types still exist: Types is destroyed with the fixture, after
  // TearDown has returned.
  void TearDown() override {
    Clear_Data_Schemes();
    file_test::ScratchFolderTest::TearDown();
  }

  // A file that cannot be opened gives "", the same as an empty file. Zero bytes and line ends are
  // kept as stored.
  static std::string Text_Of_File(const std::string& path) {
    const std::vector<uint8_t> bytes = file_test::Read_File_Bytes(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // Owned types for a test's schemes.
  DataSchemeTypeClass* New_Type(const std::string& name, uint32_t id) {
    Types.push_back(std::make_unique<DataSchemeTypeClass>());
    Types.back()->Name = name;
    Types.back()->Type_Id = id;
    // The pointer stays valid when Types grows, because the vector moves its unique_ptrs and not
    // the types they own.
    return Types.back().get();
  }

  static DataSchemeMember Member(const std::string& name, DataSchemeTypeClass* type) {
    DataSchemeMember member;
    member.Name = name;
    member.Type = type;
    return member;
  }

  // The parts of a compound type are told apart by position, so their name is empty.
  static DataSchemeMember Element(DataSchemeTypeClass* type) { return Member("", type); }

  // Without values the attribute is a bare name, as "Sorted" is below.
  static DataSchemeAttribute Attribute(const std::string& name, std::vector<std::string> values = {}) {
    return DataSchemeAttribute{name, std::move(values)};
  }

  // A scheme with a member of every form: scalars with limits, references, filters
  // and flags, an enum, a nested scheme, each compound kind, attribute entries at
  // several positions, and texts that need escaping.
  DataSchemeTypeClass* Every_Form_Scheme() {
    // Each call adds nine new types to the fixture, even if an earlier call made the same ones.
    DataSchemeTypeClass* colour = New_Type("Colour", 0x1000D);
    DataSchemeTypeClass* inner = New_Type("Inner", 0);
    inner->Members.push_back(Member("Weight", Get_Double_Type()));
    DataSchemeTypeClass* sequence = New_Type("", DATA_SCHEME_SEQUENCE);
    sequence->Attributes.push_back(Attribute("Sorted"));
    sequence->Members.push_back(Element(Get_Float_Type()));
    DataSchemeTypeClass* fixed = New_Type("", DATA_SCHEME_FIXED_SEQUENCE);
    for (int i = 0; i < 3; ++i) fixed->Members.push_back(Element(Get_Int16_Type()));
    // Only the first of the three elements gets an entry, and it must exist before it can be
    // indexed.
    fixed->Members[0].Attributes.push_back({2, Attribute("Step", {"5"})});
    DataSchemeTypeClass* pair = New_Type("", DATA_SCHEME_PAIR);
    // The typed null pointer only selects the overload of Get_String_Type; a bare nullptr would be
    // ambiguous between the string kinds.
    pair->Members = {Element(Get_String_Type(static_cast<const KW_string*>(nullptr))), Element(Get_UInt32_Type())};
    DataSchemeTypeClass* tuple2 = New_Type("", DATA_SCHEME_TUPLE2);
    tuple2->Members = {Element(Get_Byte_Type()), Element(Get_UByte_Type())};
    DataSchemeTypeClass* tuple3 = New_Type("", DATA_SCHEME_TUPLE3);
    tuple3->Members = {Element(Get_Int32_Type()), Element(Get_Int32_Type()), Element(Get_Bool_Type())};
    DataSchemeTypeClass* map = New_Type("", DATA_SCHEME_MAP);
    map->Members = {Element(Get_String_Type(static_cast<const NameRefClass*>(nullptr))), Element(inner)};

    DataSchemeTypeClass* scheme = New_Type("Every & <Form>", 0);
    scheme->Doc = "say \"hi\"";
    // The same inner object serves as base, as the type of "Child" and as the map's second
    // element, so a change to it shows in all three places.
    scheme->Base = inner;
    scheme->Attributes.push_back(Attribute("Tool", {"a<b", "c&d"}));
    DataSchemeMember speed = Member("Speed", Get_Float_Type());
    speed.Min = "0";
    speed.Max = "10";
    speed.Optional = true;
    speed.XML_Attribute = true;
    speed.Doc = "units > 1";
    DataSchemeMember label = Member("Label", Get_String_Type(static_cast<const KW_wstring*>(nullptr)));
    label.Reference = "Texts\"";
    label.Text_ID = true;
    label.Filter = "File:*.xml";
    DataSchemeMember big = Member("Big", Get_Int64_Type());
    big.Attributes.push_back({0, Attribute("Unit", {"bytes"})});
    big.Attributes.push_back({1, Attribute("Never")});
    DataSchemeMember values = Member("Values", sequence);
    values.Min = "1";
    values.Attributes.push_back({0, Attribute("List")});
    values.Attributes.push_back({2, Attribute("Late")});
    DataSchemeMember key_value = Member("Lookup", map);
    key_value.Attributes.push_back({3, Attribute("Elsewhere")});
    // The list copies the members, so changes to speed, label, big, values or key_value must come
    // before this line.
    scheme->Members = {speed,
                       label,
                       Member("Kind", colour),
                       big,
                       Member("Huge", Get_UInt64_Type()),
                       Member("Short", Get_UInt16_Type()),
                       Member("Child", inner),
                       values,
                       Member("Fixed", fixed),
                       Member("Pair", pair),
                       Member("Two", tuple2),
                       Member("Three", tuple3),
                       key_value};
    return scheme;
  }

  // Owns every type New_Type made; the Base and member pointers between them own nothing.
  std::vector<std::unique_ptr<DataSchemeTypeClass>> Types;
};

// Runs an outside tool; its exit code, or -1 when it does not start or end.
inline int Run_Tool(const std::string& program, const std::string& arguments) {
  ChildProcess child;
  ChildStartStruct start;
  start.Application_Name = program;
  start.Arguments = arguments;
  if (!child.Start(start)) {
    ADD_FAILURE() << program << " does not start (scripts/install-deps.sh installs it)";
    return -1;
  }
  // The wait is bounded, so a hung tool becomes a test failure and is terminated instead of
  // blocking the run.
  if (!child.Wait_For_Exit(test_wait::PROCESS_EVENT_MS)) {
    child.Terminate();
    ADD_FAILURE() << program << " did not end";
    return -1;
  }
  const ChildExitStatusStruct status = child.Get_Exit_Status();
  // Death by a signal also gives -1, but records no test failure here, so the caller has to check
  // the result.
  return status.Signaled ? -1 : int(status.Exit_Code);
}

// The running test program's file name and extension.
inline std::string Own_Program_Name() {
  // Linux keeps this link to the running executable; a target of "/out/bin/demo" gives "demo".
  // read_symlink throws if the link cannot be read.
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace scheme_test
