// Statistic fields: the parts that game metrics are made of. Each field carries its
// key, a one-sentence description and one typed value, and writes itself as
// "key=value" (To_Text). The 99 statistic classes live in namespace MetricFields and
// are named after their keys ("Old Location" and "New Location" without the blank).
//
// Value texts are those of a default narrow output stream (Metric_Value_To_String);
// a wide value is written as UTF-8, cut at a character boundary so that it takes at
// most 255 bytes (an unpaired surrogate becomes U+FFFD).
//
// Thread safety: a field is a plain value; use one from one thread at a time.
#pragma once

#include <cstdint>
#include <utility>

#include "KWCore/KWTime.h"
#include "platform/Types.h"

// Holds what fields of every value type share, so code can keep mixed fields behind one base
// pointer and ask each for its text. The base does not know the value: a derived class adds a
// Value member and a To_Text that renders it. A caller therefore sets Value on the concrete class
// first and can then pass the field on as a MetricFieldBase.
class MetricFieldBase {
 public:
  // Stores the two pointers and does not copy the characters, so both texts must outlive the field
  // and its copies. The classes in MetricFields pass string literals, which live as long as the
  // program. Neither pointer is checked for null, and To_Text assigns the key straight to a
  // string, so pass zero-terminated text.
  MetricFieldBase(const char* key, const char* description) : Key(key), Description(description) {}
  // Virtual because fields can be owned through a std::unique_ptr<MetricFieldBase>; without it
  // that delete would be undefined and a string Value might not be released.
  virtual ~MetricFieldBase() = default;

  // out = key "=" value.
  virtual void To_Text(KW_string& out) const = 0;

  // Returns the pointer given to the constructor. The key can differ from the class name:
  // OldLocation has the key "Old Location", with a blank. No key in the list below contains '=',
  // so the first '=' in the written text ends the key, while a narrow string value is added
  // unescaped and may hold more of them.
  const char* Get_Key() const { return Key; }
  const char* Get_Description() const { return Description; }

  // Starts at 0 in a new field, since no constructor takes a value for it. To_Text does not write
  // it, so two fields that differ only here give the same text, but it is copied along with the
  // field.
  int32_t Flags = 0;

 protected:
  // Protected so that derived fields can still be copied while outside code cannot copy through a
  // base reference, which would carry the key but drop the Value. The declared destructor and
  // copies leave the base without move operations: moving a derived field moves its Value and
  // copies the two pointers and Flags.
  MetricFieldBase(const MetricFieldBase&) = default;
  // Assignment replaces the key and description too, which changes nothing between two objects of
  // one statistic class. Were it public, assigning a WealthAdded to an ItemTypeID through base
  // references would put the key "WealthAdded" in front of the ItemTypeID's old number.
  MetricFieldBase& operator=(const MetricFieldBase&) = default;

 private:
  // Borrowed and not freed here. The characters are const but the pointer is not, because a const
  // pointer member would delete the defaulted assignment.
  const char* Key;
  const char* Description;
};

// A field of one value type: uint64_t, int64_t, uint32_t, float, std::pair<float, float>,
// KW_string or KW_wstring.
template <typename T>
class MetricField : public MetricFieldBase {
 public:
  using ValueType = T;
  using MetricFieldBase::MetricFieldBase;
  // Replaces out; nothing of its old content stays. Narrow text is copied whole, wide text goes
  // through a 256-byte buffer, and other types go to Metric_Value_To_String. The 255-byte limit
  // covers the value alone, so "MailSubject=" plus a full value takes 12 + 255 = 267 bytes. Wide
  // text is handed over as a bare pointer without a length, so it ends at the first zero
  // character.
  void To_Text(KW_string& out) const override;

  // The braces give a fresh field a defined value: 0 for numbers, (0,0) for the pair and empty
  // text for strings. Without them a number would start indeterminate. Assignment is unchecked and
  // follows the normal C++ conversions: -1 stored in a uint64_t field becomes
  // 18446744073709551615.
  T Value{};
};

// The time-valued field, written as its unsigned 64-bit millisecond count.
class MetricTimeField : public MetricFieldBase {
 public:
  using ValueType = KWTimeType;
  using MetricFieldBase::MetricFieldBase;
  // Fetches the count with Get_UInt64 and then writes it as a uint64_t field would, so the time
  // type itself does not reach Metric_Value_To_String. This class is no template and needs no line
  // in the instantiation lists.
  void To_Text(KW_string& out) const override;

  // Has no braces, so the starting value comes from KWTimeType's own default construction; the
  // tests expect a fresh field to write 0. The full 64 bits matter for long spans: a 32-bit
  // millisecond count would run out after 4294967295 ms, about 49.7 days.
  KWTimeType Value;
};

// The extern lines keep including files from instantiating these classes themselves and rely on
// the instantiations at the end of MetricFields.cpp. The To_Text body is not visible here, so both
// lists must name the same types: a type used by a field but left out of the .cpp list fails at
// link time.
extern template class MetricField<uint64_t>;
extern template class MetricField<int64_t>;
// Also carries the yes-or-no statistics WonInstance and PresentAtEnd, which are therefore written
// as 1 or 0 and not as true or false.
extern template class MetricField<uint32_t>;
// Default stream formatting keeps six significant digits and drops trailing zeros: 12.25 is
// written as "12.25" and 2.0 as "2", while 1234567 becomes "1.23457e+06".
extern template class MetricField<float>;
// The list uses the alias MetricFloatPairField for this type. The preprocessor does not treat
// angle brackets as grouping, so the comma in std::pair<float, float> would split the argument and
// give X five arguments instead of four.
extern template class MetricField<std::pair<float, float>>;
extern template class MetricField<KW_string>;
// Holds UTF-16 text, and its byte limit is not a character count: 255 bytes hold 255 ASCII
// letters, 85 three-byte characters or 63 four-byte ones (252 bytes), each of which takes two
// units in Value.
extern template class MetricField<KW_wstring>;

using MetricFloatPairField = MetricField<std::pair<float, float>>;

// X(class name, key, field base, description)
#define KW_METRIC_FIELDS(X)                                                                        \
  X(ItemTypeID, "ItemTypeID", MetricField<uint64_t>, "The type id of an item.")                    \
  X(CommanderID, "CommanderID", MetricField<uint64_t>, "The id of a commander.")                   \
  X(AccountID, "AccountID", MetricField<uint64_t>, "The id of a player's account.")                \
  X(InstanceEID, "InstanceEID", MetricField<uint64_t>, "The entity id of an instance.")            \
  X(InstanceTypeID, "InstanceTypeID", MetricField<uint64_t>, "The type id of an instance.")        \
  X(TimeInSeconds, "TimeInSeconds", MetricField<uint64_t>, "A length of time in seconds.")         \
  X(PlayerSessionID, "PlayerSessionID", MetricField<uint64_t>, "The id of a player's session.")    \
  X(TerritoryTypeID, "TerritoryTypeID", MetricField<uint64_t>, "The type id of a territory.")      \
  X(ExperienceDelta, "ExperienceDelta", MetricField<uint64_t>, "Experience gained.")               \
  X(ExperienceTotal, "ExperienceTotal", MetricField<uint64_t>, "Total experience of a commander.") \
  X(ExperienceToNextLevel, "ExperienceToNextLevel", MetricField<uint64_t>,                         \
    "Experience still needed for the next level.")                                                 \
  X(CommanderLevel, "CommanderLevel", MetricField<uint64_t>, "The level of a commander.")          \
  X(ELOShift, "ELOShift", MetricField<uint64_t>, "The change of a player's rating.")               \
  X(ShardID, "ShardID", MetricField<uint64_t>, "The id of a shard.")                               \
  X(AverageWaitTime, "AverageWaitTime", MetricField<uint64_t>, "The average time waited.")         \
  X(ObjectTypeID, "ObjectTypeID", MetricField<uint64_t>, "The type id of an object.")              \
  X(TimeOpenInSeconds, "TimeOpenInSeconds", MetricField<uint64_t>,                                 \
    "How long something was open, in seconds.")                                                    \
  X(KilledNPCUnitCount, "KilledNPCUnitCount", MetricField<uint64_t>,                               \
    "The number of non-player units killed.")                                                      \
  X(KilledPlayerUnitCount, "KilledPlayerUnitCount", MetricField<uint64_t>,                         \
    "The number of player units killed.")                                                          \
  X(UnitLostToNPCCount, "UnitLostToNPCCount", MetricField<uint64_t>,                               \
    "The number of units lost to non-player units.")                                               \
  X(UnitLostToPlayersCount, "UnitLostToPlayersCount", MetricField<uint64_t>,                       \
    "The number of units lost to players.")                                                        \
  X(AbilityID, "AbilityID", MetricField<uint64_t>, "The id of an ability.")                        \
  X(MapRank, "MapRank", MetricField<uint64_t>,                                                     \
    "The instance wide rank of the player across both teams based on control, destruction, and "   \
    "support scores.")                                                                             \
  X(TeamRank, "TeamRank", MetricField<uint64_t>, "The rank of the player within the team.")        \
  X(DestructionScore, "DestructionScore", MetricField<uint64_t>, "The player's destruction score.") \
  X(DefenseScore, "DefenseScore", MetricField<uint64_t>, "The player's defense score.")            \
  X(SupportScore, "SupportScore", MetricField<uint64_t>, "The player's support score.")            \
  X(TotalTacticalCurrency, "TotalTacticalCurrency", MetricField<uint64_t>,                         \
    "The tactical currency earned in all.")                                                        \
  X(TacticalCurrencyLeft, "TacticalCurrencyLeft", MetricField<uint64_t>,                           \
    "The tactical currency left unspent.")                                                         \
  X(HighestUnspentTacticalCurrency, "HighestUnspentTacticalCurrency", MetricField<uint64_t>,       \
    "The most tactical currency held unspent at once.")                                            \
  X(TotalDamage, "TotalDamage", MetricField<uint64_t>, "The damage dealt in all.")                 \
  X(TotalHealing, "TotalHealing", MetricField<uint64_t>, "The healing done in all.")               \
  X(RoundCompleted, "RoundCompleted", MetricField<uint64_t>, "The round that was completed.")      \
  X(RoundJoined, "RoundJoined", MetricField<uint64_t>, "The round in which the player joined.")    \
  X(RetreatCount, "RetreatCount", MetricField<uint64_t>, "The number of retreats.")                \
  X(PromotionID, "PromotionID", MetricField<uint64_t>, "The id of a promotion.")                   \
  X(SecurityViolations, "SecurityViolations", MetricField<uint64_t>,                               \
    "The number of security violations.")                                                          \
  X(MissionLogEID, "MissionLogEID", MetricField<uint64_t>, "The entity id of a mission log.")      \
  X(MissionTypeID, "MissionTypeID", MetricField<uint64_t>, "The type id of a mission.")            \
  X(MissionEID, "MissionEID", MetricField<uint64_t>, "The entity id of a mission.")                \
  X(MissionObjectiveTypeID, "MissionObjectiveTypeID", MetricField<uint64_t>,                       \
    "The type id of a mission objective.")                                                         \
  X(MissionObjectiveEID, "MissionObjectiveEID", MetricField<uint64_t>,                             \
    "The entity id of a mission objective.")                                                       \
  X(MailNumRecipients, "MailNumRecipients", MetricField<uint64_t>,                                 \
    "The number of recipients of a mail.")                                                         \
  X(MailBytes, "MailBytes", MetricField<uint64_t>, "The size of a mail in bytes.")                 \
  X(InstanceDuration, "InstanceDuration", MetricTimeField,                                         \
    "The length of an instance in milliseconds.")                                                  \
  X(SessionDurationMinutes, "SessionDurationMinutes", MetricField<float>,                          \
    "Length of a player's session in minutes, with fractional seconds.")                           \
  X(AverageDPS, "AverageDPS", MetricField<float>, "Average damage per second.")                    \
  X(AverageHPS, "AverageHPS", MetricField<float>, "Average healing per second.")                   \
  X(HighestDPS, "HighestDPS", MetricField<float>, "Highest damage per second.")                    \
  X(HighestHPS, "HighestHPS", MetricField<float>, "Highest healing per second.")                   \
  X(RealMatchmakingRating, "RealMatchmakingRating", MetricField<uint32_t>,                         \
    "The player's real matchmaking rating.")                                                       \
  X(EffectiveMatchmakingRating, "EffectiveMatchmakingRating", MetricField<uint32_t>,               \
    "The player's effective matchmaking rating.")                                                  \
  X(EmberlineCount, "EmberlineCount", MetricField<uint32_t>,                                       \
    "The number of Emberline players queued.")                                                     \
  X(NightcrestCount, "NightcrestCount", MetricField<uint32_t>,                                     \
    "The number of Nightcrest players queued.")                                                    \
  X(ActiveGameCount, "ActiveGameCount", MetricField<uint32_t>, "The number of active games.")      \
  X(WonInstance, "WonInstance", MetricField<uint32_t>, "1 if this player won in this instance.")   \
  X(PresentAtEnd, "PresentAtEnd", MetricField<uint32_t>,                                           \
    "True if this player was present at the end of the match.")                                    \
  X(TotalItemsPurchased, "TotalItemsPurchased", MetricField<uint32_t>,                             \
    "The number of items purchased.")                                                              \
  X(TotalPurchaseValueUSD, "TotalPurchaseValueUSD", MetricField<uint32_t>,                         \
    "Total value of a purchase in USD.")                                                           \
  X(FundedCreditsAmountUsed, "FundedCreditsAmountUsed", MetricField<uint32_t>,                     \
    "The funded credits used.")                                                                    \
  X(PromoCreditsAmountUsed, "PromoCreditsAmountUsed", MetricField<uint32_t>,                       \
    "The promotional credits used.")                                                               \
  X(WealthAmountUsed, "WealthAmountUsed", MetricField<uint32_t>, "The wealth used.")               \
  X(Position, "Position", MetricFloatPairField,                                 \
    "general location of ability use.")                                                            \
  X(WealthAdded, "WealthAdded", MetricField<int64_t>, "The wealth added.")                         \
  X(WealthBalance, "WealthBalance", MetricField<int64_t>, "The wealth balance.")                   \
  X(EntitlementID, "EntitlementID", MetricField<int64_t>, "The id of an entitlement.")             \
  X(DecrementAmount, "DecrementAmount", MetricField<int64_t>, "The amount taken away.")            \
  X(EntitlementCount, "EntitlementCount", MetricField<int64_t>, "The number of entitlements.")     \
  X(MissionObjectiveCount, "MissionObjectiveCount", MetricField<int64_t>,                          \
    "The number of mission objectives.")                                                           \
  X(OldLocation, "Old Location", MetricField<KW_string>,                                           \
    "Location of the player (War Room, Store, etc.);.")                                            \
  X(NewLocation, "New Location", MetricField<KW_string>,                                           \
    "Location of the player (War Room, Store, etc.);.")                                            \
  X(CommanderCreateFailReason, "CommanderCreateFailReason", MetricField<KW_string>,                \
    "Why creating a commander failed.")                                                            \
  X(CommanderClass, "CommanderClass", MetricField<KW_string>, "The class of a commander.")         \
  X(InstanceDifficulty, "InstanceDifficulty", MetricField<KW_string>,                              \
    "The difficulty of an instance.")                                                              \
  X(WinningFaction, "WinningFaction", MetricField<KW_string>, "The faction that won.")             \
  X(InstanceEndingType, "InstanceEndingType", MetricField<KW_string>, "How an instance ended.")    \
  X(InstanceVictoryType, "InstanceVictoryType", MetricField<KW_string>,                            \
    "How an instance was won.")                                                                    \
  X(ErrorMessage, "ErrorMessage", MetricField<KW_string>, "The text of an error.")                 \
  X(QueuedForMetagame, "QueuedForMetagame", MetricField<KW_string>,                                \
    "Whether the player queued for the metagame.")                                                 \
  X(RankedMetagameQueue, "RankedMetagameQueue", MetricField<KW_string>,                            \
    "The ranked metagame queue.")                                                                  \
  X(ObjectTypeName, "ObjectTypeName", MetricField<KW_string>, "The type name of an object.")       \
  X(IPAddress, "IPAddress", MetricField<KW_string>, "An IP address.")                              \
  X(PlayerLeaveInstanceReason, "PlayerLeaveInstanceReason", MetricField<KW_string>,                \
    "Why the player left an instance.")                                                            \
  X(KillerAccountID, "KillerAccountID", MetricField<KW_string>, "The account of the killer.")      \
  X(VictimAccountID, "VictimAccountID", MetricField<KW_string>, "The account of the victim.")      \
  X(AbilityName, "AbilityName", MetricField<KW_string>, "The name of an ability.")                 \
  X(PurchaseLocation, "PurchaseLocation", MetricField<KW_string>, "Where a purchase was made.")    \
  X(TransactionID, "TransactionID", MetricField<KW_string>, "The id of a transaction.")            \
  X(MissionInternalName, "MissionInternalName", MetricField<KW_string>,                            \
    "The internal name of a mission.")                                                             \
  X(MissionObjectiveInternalName, "MissionObjectiveInternalName", MetricField<KW_string>,          \
    "The internal name of a mission objective.")                                                   \
  X(ClientHardwareSignature, "ClientHardwareSignature", MetricField<KW_string>,                    \
    "The signature of the client's hardware.")                                                     \
  X(IgnoredCommanderName, "IgnoredCommanderName", MetricField<KW_wstring>,                         \
    "The name of a commander that was ignored.")                                                   \
  X(UnIgnoredCommanderName, "UnIgnoredCommanderName", MetricField<KW_wstring>,                     \
    "The name of a commander that is no longer ignored.")                                          \
  X(CommanderOldName, "CommanderOldName", MetricField<KW_wstring>,                                 \
    "The former name of a commander.")                                                             \
  X(TemplateName, "TemplateName", MetricField<KW_wstring>, "The name of a template.")              \
  X(SlashCommands, "SlashCommands", MetricField<KW_wstring>, "The slash commands used.")           \
  X(MailSubject, "MailSubject", MetricField<KW_wstring>, "The subject of a mail.")                 \
  X(FirstRecipientName, "FirstRecipientName", MetricField<KW_wstring>,                             \
    "The name of a mail's first recipient.")                                                       \
  X(CommanderName, "CommanderName", MetricField<KW_wstring>, "The name of a commander.")

namespace MetricFields {

// Turns one row of the list into one class. KEY and DESCRIPTION can be read without an object, and
// the constructor hands the same pointers to the base, so Get_Key agrees with KEY. Value and
// To_Text come from Base, which must offer a constructor taking the key and the description. The
// row for OldLocation yields MetricFields::OldLocation with KEY "Old Location" and a KW_string
// Value.
#define KW_DECLARE_METRIC_FIELD(Class, KeyText, Base, DescriptionText) \
  class Class : public Base {                                         \
   public:                                                            \
    static constexpr const char* KEY = KeyText;                       \
    static constexpr const char* DESCRIPTION = DescriptionText;       \
    Class() : Base(KEY, DESCRIPTION) {}                               \
  };
// A new statistic needs just a row in the list, if its value type is already instantiated, plus
// its key in the tests, which keep their own key lists and expect 99. The compiler rejects a
// repeated class name but not a repeated key; the tests catch that. KW_METRIC_FIELDS stays defined
// after this so that other code can expand the same rows with its own X.
KW_METRIC_FIELDS(KW_DECLARE_METRIC_FIELD)
#undef KW_DECLARE_METRIC_FIELD

}  // namespace MetricFields
