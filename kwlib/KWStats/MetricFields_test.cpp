/*
 * Checks the text, key and description of the statistic fields. One test builds every class from
 * the same list macro that defines them and compares each fresh field with hand-kept key lists, so
 * a row that is added, removed or given another key shows up as a mismatch. The other tests set
 * values and compare the exact text, with Text_Of as the common way to call To_Text through the
 * base class.
 */
#include "KWStats/MetricFields.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The keys by value type, as the statistics are defined.
const char* const UNSIGNED_64_KEYS[] = {
    "ItemTypeID", "CommanderID", "AccountID", "InstanceEID", "InstanceTypeID", "TimeInSeconds",
    "PlayerSessionID", "TerritoryTypeID", "ExperienceDelta", "ExperienceTotal",
    "ExperienceToNextLevel", "CommanderLevel", "ELOShift", "ShardID", "AverageWaitTime",
    "ObjectTypeID", "TimeOpenInSeconds", "KilledNPCUnitCount", "KilledPlayerUnitCount",
    "UnitLostToNPCCount", "UnitLostToPlayersCount", "AbilityID", "MapRank", "TeamRank",
    "DestructionScore", "DefenseScore", "SupportScore", "TotalTacticalCurrency",
    "TacticalCurrencyLeft", "HighestUnspentTacticalCurrency", "TotalDamage", "TotalHealing",
    "RoundCompleted", "RoundJoined", "RetreatCount", "PromotionID", "SecurityViolations",
    "MissionLogEID", "MissionTypeID", "MissionEID", "MissionObjectiveTypeID",
    "MissionObjectiveEID", "MailNumRecipients", "MailBytes", "InstanceDuration",
    "SessionDurationMinutes", "AverageDPS", "AverageHPS", "HighestDPS", "HighestHPS",
    "RealMatchmakingRating", "EffectiveMatchmakingRating", "EmberlineCount", "NightcrestCount",
    "ActiveGameCount", "WonInstance", "PresentAtEnd", "TotalItemsPurchased",
    "TotalPurchaseValueUSD", "FundedCreditsAmountUsed", "PromoCreditsAmountUsed",
    "WealthAmountUsed", "WealthAdded", "WealthBalance", "EntitlementID", "DecrementAmount",
    "EntitlementCount", "MissionObjectiveCount"};
const char* const POSITION_KEYS[] = {"Position"};
const char* const TEXT_KEYS[] = {
    "Old Location", "New Location", "CommanderCreateFailReason", "CommanderClass",
    "InstanceDifficulty", "WinningFaction", "InstanceEndingType", "InstanceVictoryType",
    "ErrorMessage", "QueuedForMetagame", "RankedMetagameQueue", "ObjectTypeName", "IPAddress",
    "PlayerLeaveInstanceReason", "KillerAccountID", "VictimAccountID", "AbilityName",
    "PurchaseLocation", "TransactionID", "MissionInternalName", "MissionObjectiveInternalName",
    "ClientHardwareSignature", "IgnoredCommanderName", "UnIgnoredCommanderName",
    "CommanderOldName", "TemplateName", "SlashCommands", "MailSubject", "FirstRecipientName",
    "CommanderName"};

std::vector<std::unique_ptr<MetricFieldBase>> Make_All_Fields() {
  std::vector<std::unique_ptr<MetricFieldBase>> fields;
// Key, Base and Description go unused here, but the macro must still accept all four arguments of
// a row.
#define KW_MAKE_FIELD(Class, Key, Base, Description) \
  fields.push_back(std::make_unique<MetricFields::Class>());
  KW_METRIC_FIELDS(KW_MAKE_FIELD)
#undef KW_MAKE_FIELD
  return fields;
}

std::string Text_Of(const MetricFieldBase& field) {
  // Starts with text that must vanish, which shows that To_Text replaces out and does not append
  // to it.
  KW_string out = "previous";
  field.To_Text(out);
  return out;
}

}  // namespace

TEST(MetricFields, EveryFreshFieldWritesItsKeyAndZeroOrEmpty) {
  std::map<std::string, std::string> expected;
  // This list also holds the signed, 32-bit, float and time fields, since all of them write 0 when
  // fresh.
  for (const char* key : UNSIGNED_64_KEYS) expected[key] = std::string(key) + "=0";
  for (const char* key : POSITION_KEYS) expected[key] = std::string(key) + "=(0,0)";
  for (const char* key : TEXT_KEYS) expected[key] = std::string(key) + "=";
  // 68 + 1 + 30 keys; a key listed twice collapses in the map and makes the total fall short.
  ASSERT_EQ(expected.size(), 99u);

  std::set<std::string> seen;
  for (const auto& field : Make_All_Fields()) {
    const std::string key = field->Get_Key();
    // Ends the test at an unknown key, before expected[key] below would quietly insert an empty
    // entry for it.
    ASSERT_EQ(expected.count(key), 1u) << key;
    EXPECT_TRUE(seen.insert(key).second) << "twice: " << key;
    EXPECT_EQ(Text_Of(*field), expected[key]);
    EXPECT_EQ(field->Flags, 0);
    ASSERT_NE(field->Get_Description(), nullptr);
    EXPECT_NE(std::string(field->Get_Description()), "") << key;
  }
  // Each seen key is known and distinct by now, so 99 of them means that no expected key lacks a
  // class.
  EXPECT_EQ(seen.size(), 99u);
}

TEST(MetricFields, ValuesAsText) {
  MetricFields::Position position;
  position.Value = {1.5f, 2.0f};
  EXPECT_EQ(Text_Of(position), "Position=(1.5,2)");
  EXPECT_STREQ(position.Get_Description(), "general location of ability use.");

  MetricFields::InstanceDuration duration;
  // 4294967296 + 5: a count cut to 32 bits would be written as 5.
  duration.Value = KWTimeType::From_UInt64(0x100000005ULL);
  EXPECT_EQ(Text_Of(duration), "InstanceDuration=4294967301");

  MetricFields::ItemTypeID item;
  // The largest uint64_t, 2^64 - 1; a detour through a signed 64-bit type would show as -1.
  item.Value = 18446744073709551615ULL;
  EXPECT_EQ(Text_Of(item), "ItemTypeID=18446744073709551615");
  MetricFields::WealthAdded wealth;
  wealth.Value = -42;
  EXPECT_EQ(Text_Of(wealth), "WealthAdded=-42");
  MetricFields::WonInstance won;
  won.Value = 1;
  EXPECT_EQ(Text_Of(won), "WonInstance=1");
  MetricFields::SessionDurationMinutes minutes;
  minutes.Value = 12.25f;
  EXPECT_EQ(Text_Of(minutes), "SessionDurationMinutes=12.25");
  MetricFields::OldLocation location;
  EXPECT_STREQ(location.Get_Key(), "Old Location");
  location.Value = "War Room";
  EXPECT_EQ(Text_Of(location), "Old Location=War Room");
}

TEST(MetricFields, WideTextIsUtf8) {
  MetricFields::CommanderName name;
  name.Value = u"Zo\u00eb \u4e2d \U0001F600";
  // Covers a two-byte, a three-byte and a four-byte sequence, the last made from a surrogate pair.
  EXPECT_EQ(Text_Of(name), "CommanderName=Zo\xc3\xab \xe4\xb8\xad \xf0\x9f\x98\x80");
  name.Value = KW_wstring(u"a") + char16_t(0xD800) + u"b";  // an unpaired surrogate
  // The literal is split because a hex escape takes every hex digit that follows, so the b would
  // become part of \xbd.
  EXPECT_EQ(Text_Of(name), "CommanderName=a\xef\xbf\xbd" "b");
}

TEST(MetricFields, LongWideTextIsCutOnACharacterBoundary) {
  MetricFields::MailSubject subject;
  // 85 three-byte characters take exactly 255 bytes; the 86th does not fit.
  subject.Value.assign(90, u'\u4e2d');
  const std::string text = Text_Of(subject);
  std::string expected = "MailSubject=";
  for (int i = 0; i < 85; ++i) expected += "\xe4\xb8\xad";
  EXPECT_EQ(text, expected);
  // Four-byte characters: 63 of them (252 bytes) fit, a 64th would not.
  subject.Value.clear();
  // Each character is two UTF-16 units, so the fill form of assign, which repeats a single unit,
  // cannot build this text.
  for (int i = 0; i < 70; ++i) subject.Value += u"\U0001F600";
  expected = "MailSubject=";
  for (int i = 0; i < 63; ++i) expected += "\xf0\x9f\x98\x80";
  EXPECT_EQ(Text_Of(subject), expected);
}
