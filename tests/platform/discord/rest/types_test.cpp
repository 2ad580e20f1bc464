// Decoding of payloads as Discord documents them, of broken ones, and the shapes the bot sends.
#include "platform/discord/types.hpp"

#include <gtest/gtest.h>

namespace teambridge::platform::discord {
namespace {

using nlohmann::json;

// The slash-command interaction sample of Discord's application-commands page.
constexpr const char* kCommandInteraction = R"({
    "type": 2,
    "token": "A_UNIQUE_TOKEN",
    "member": {
        "user": {
            "id": "53908232506183680",
            "username": "Mason",
            "avatar": "a_d5efa99b3eeaa7dd43acca82f5692432",
            "discriminator": "1337",
            "public_flags": 131141
        },
        "roles": ["539082325061836999"],
        "premium_since": null,
        "permissions": "2147483647",
        "pending": false,
        "nick": null,
        "mute": false,
        "joined_at": "2017-03-13T19:19:14.040000+00:00",
        "is_pending": false,
        "deaf": false
    },
    "id": "786008729715212338",
    "guild_id": "290926798626357999",
    "app_permissions": "442368",
    "guild_locale": "en-US",
    "locale": "en-US",
    "data": {
        "options": [{
            "type": 3,
            "name": "cardname",
            "value": "The Gitrog Monster"
        }],
        "type": 1,
        "name": "cardsearch",
        "id": "771825006014889984"
    },
    "channel_id": "645027906669510667"
})";

// The thread channel sample of the channel page, as THREAD_CREATE carries it.
constexpr const char* kThread = R"({
  "id": "41771983423143937",
  "guild_id": "41771983423143937",
  "parent_id": "41771983423143937",
  "owner_id": "41771983423143937",
  "name": "don't buy dota-2",
  "type": 11,
  "last_message_id": "155117677105512449",
  "message_count": 1,
  "member_count": 5,
  "rate_limit_per_user": 2,
  "thread_metadata": {
    "archived": false,
    "auto_archive_duration": 1440,
    "archive_timestamp": "2021-04-12T23:40:39.855793+00:00",
    "locked": false
  },
  "total_message_sent": 1,
  "applied_tags": ["1111", "2222"],
  "newly_created": true
})";

// The message sample of the message page.
constexpr const char* kMessage = R"({
  "reactions": [{"count": 1, "count_details": {"burst": 0, "normal": 1}, "me": false,
                 "me_burst": false, "emoji": {"id": null, "name": "🔥"}, "burst_colors": []}],
  "attachments": [],
  "tts": false,
  "embeds": [],
  "timestamp": "2017-07-11T17:27:07.299000+00:00",
  "mention_everyone": false,
  "id": "334385199974967042",
  "pinned": false,
  "edited_timestamp": null,
  "author": {
    "username": "Mason",
    "discriminator": "9999",
    "id": "53908099506183680",
    "avatar": "a_bab14f271d565501444b2ca3be944b25"
  },
  "mention_roles": [],
  "content": "Supa Hot",
  "channel_id": "290926798999357250",
  "mentions": [],
  "type": 0
})";

// An interaction used in a guild carries its user inside member and none at the top level, so
// Author has to look there. The ids are text throughout, as they are too large for a JSON reader
// that stores numbers as doubles.
TEST(Decode, SlashCommandInteractionSample) {
  auto i = DecodeInteraction(json::parse(kCommandInteraction));
  ASSERT_TRUE(i.has_value()) << i.error().message;
  EXPECT_EQ(i->type, kInteractionApplicationCommand);
  EXPECT_EQ(i->id, "786008729715212338");
  EXPECT_EQ(i->token, "A_UNIQUE_TOKEN");
  EXPECT_EQ(i->guild_id, "290926798626357999");
  EXPECT_EQ(i->channel_id, "645027906669510667");
  ASSERT_TRUE(i->member.has_value());
  // The sample has nick as null, and it decodes to an empty string rather than to an error.
  EXPECT_EQ(i->member->nick, "");
  // Author gives a pointer that may be null, so this must stop the test before the next line reads
  // through it.
  ASSERT_NE(i->Author(), nullptr);
  EXPECT_EQ(Mention(*i->Author()), "<@53908232506183680>");
  EXPECT_FALSE(i->user.has_value());
  EXPECT_EQ(i->data.name, "cardsearch");
  ASSERT_EQ(i->data.options.size(), 1u);
  EXPECT_EQ(i->data.options[0].name, "cardname");
  EXPECT_EQ(i->data.options[0].StringValue(), "The Gitrog Monster");
}

// The counterpart of the guild sample: in a direct message the user stands at the top level and
// member is absent, so Author falls back to user. The message that held the button comes along,
// and its components are decoded too.
TEST(Decode, ButtonPressInDirectMessage) {
  auto i = DecodeInteraction(json::parse(R"({
    "id": "1", "application_id": "2", "type": 3, "token": "t", "channel_id": "3", "version": 1,
    "user": {"id": "4", "username": "ann"},
    "data": {"custom_id": "task_start", "component_type": 2},
    "message": {"id": "5", "channel_id": "3", "content": "task", "flags": 0,
                "author": {"id": "2", "username": "bot", "bot": true},
                "components": [
                  {"type": 1, "components": [
                    {"type": 2, "style": 3, "label": "Start", "emoji": {"name": "🚀", "id": null},
                     "custom_id": "task_start"},
                    {"type": 3, "custom_id": "menu", "options": []},
                    {"type": 2, "style": 4, "label": "Close", "custom_id": "task_close",
                     "disabled": true}]},
                  {"type": 10, "content": "v2 text"}]}
  })"));
  ASSERT_TRUE(i.has_value()) << i.error().message;
  EXPECT_EQ(i->data.custom_id, "task_start");
  EXPECT_EQ(i->data.component_type, kComponentButton);
  EXPECT_FALSE(i->member.has_value());
  EXPECT_EQ(i->Author()->id, "4");
  ASSERT_TRUE(i->message.has_value());
  EXPECT_TRUE(i->message->author.bot);
  // The select menu and the non-row component are skipped; the buttons keep their order.
  ASSERT_EQ(i->message->components.size(), 1u);
  const auto& row = i->message->components[0].components;
  // Three components went in, two buttons and a select menu, so two remain. Index 1 is therefore
  // the Close button, which stood third in the payload.
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].emoji->name, "🚀");
  // The key is absent from the first button, and a missing disabled means false.
  EXPECT_FALSE(row[0].disabled);
  EXPECT_EQ(row[1].custom_id, "task_close");
  // A button without an emoji gets an empty optional, not an emoji with empty fields.
  EXPECT_FALSE(row[1].emoji.has_value());
  EXPECT_TRUE(row[1].disabled);
}

// Covers a thread, a forum and a message, with fields the decoder has to pass over, such as
// thread_metadata, reactions and embeds. What is null or absent turns into an empty value.
TEST(Decode, ThreadCreateAndMessageSamples) {
  auto c = DecodeChannel(json::parse(kThread));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->type, kChannelPublicThread);
  EXPECT_EQ(c->name, "don't buy dota-2");
  EXPECT_EQ(c->parent_id, "41771983423143937");
  EXPECT_EQ(c->owner_id, "41771983423143937");
  EXPECT_EQ(c->applied_tags, (std::vector<Snowflake>{"1111", "2222"}));

  // The two tags mirror each other: one has an emoji name and a null id, the other an id and a
  // null name. Either null must be accepted.
  auto forum = DecodeChannel(json::parse(R"({"id": "9", "type": 15, "guild_id": "1",
      "name": "tasks", "parent_id": null, "available_tags": [
        {"id": "11", "name": "Готово", "moderated": true, "emoji_id": null, "emoji_name": "✅"},
        {"id": "12", "name": "custom", "moderated": false, "emoji_id": "77", "emoji_name": null}]})"));
  ASSERT_TRUE(forum.has_value()) << forum.error().message;
  // A forum outside any category sends a null parent, which becomes the empty string.
  EXPECT_EQ(forum->parent_id, "");
  ASSERT_EQ(forum->available_tags.size(), 2u);
  EXPECT_EQ(forum->available_tags[0].emoji_name, "✅");
  EXPECT_EQ(forum->available_tags[1].emoji_id, "77");

  auto m = DecodeMessage(json::parse(kMessage));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->content, "Supa Hot");
  EXPECT_EQ(m->author.id, "53908099506183680");
  // The author in the sample has no bot key, and a missing one counts as false.
  EXPECT_FALSE(m->author.bot);
  EXPECT_TRUE(m->components.empty());
}

// A bad field anywhere in an interaction fails the whole decode, and the error names the path to
// it, list indexes included, as in interaction.data.options[0].value.
TEST(Decode, BrokenPayloadsAreErrorsNamingTheField) {
  auto patched = [](const char* base, const char* patch) {
    json j = json::parse(base);
    // In a merge patch null deletes the key, so {"id": null} tests a missing id, not a null one.
    // Nested objects are merged: a patch of data.name leaves the id and options of data in place.
    // Lists are replaced whole, so a patched options list holds just what the patch gives.
    j.merge_patch(json::parse(patch));
    return j;
  };
  // The large numbers guard against narrowing. Read as a signed 64-bit value, 2^64-1 would become
  // -1. Cut to 32 bits, 2^32+2 would become 2, which is the type of a valid command, so the broken
  // payload would pass unnoticed. They must be refused before any conversion.
  struct Case {
    const char* name;
    json input;
    const char* field;
  } cases[] = {
      {"not an object", json::array(), "interaction"},
      {"no id", patched(kCommandInteraction, R"({"id": null})"), "interaction.id"},
      {"numeric id", patched(kCommandInteraction, R"({"id": 786008729715212338})"),
       "interaction.id"},
      {"id with a path", patched(kCommandInteraction, R"({"channel_id": "1/../2"})"),
       "interaction.channel_id"},
      {"type as text", patched(kCommandInteraction, R"({"type": "2"})"), "interaction.type"},
      // Unsigned values past int64 must not wrap to a small negative type.
      {"type 2^64-1", patched(kCommandInteraction, R"({"type": 18446744073709551615})"),
       "interaction.type"},
      {"type 2^63", patched(kCommandInteraction, R"({"type": 9223372036854775808})"),
       "interaction.type"},
      {"type 2^32+2", patched(kCommandInteraction, R"({"type": 4294967298})"), "interaction.type"},
      {"button style 2^64-2",
       patched(kCommandInteraction,
               R"({"message": {"id": "5", "channel_id": "3", "author": {"id": "2",
                   "username": "b"}, "components": [{"type": 1, "components": [{"type": 2,
                   "style": 18446744073709551614}]}]}})"),
       "interaction.message.components[0].components[0].style"},
      {"command without name", patched(kCommandInteraction, R"({"data": {"name": null}})"),
       "interaction.data.name"},
      {"member without user", patched(kCommandInteraction, R"({"member": {"user": null}})"),
       "interaction.member.user"},
      {"option value object",
       patched(kCommandInteraction,
               R"({"data": {"options": [{"type": 3, "name": "x", "value": {"a": 1}}]}})"),
       "interaction.data.options[0].value"},
      {"press without custom id",
       json::parse(R"({"id": "1", "type": 3, "token": "t", "data": {"component_type": 2}})"),
       "interaction.data.custom_id"},
      {"components not a list",
       patched(kCommandInteraction,
               R"({"message": {"id": "5", "channel_id": "3", "author": {"id": "2",
                   "username": "b"}, "components": {"type": 1}}})"),
       "interaction.message.components"},
      {"oversize token",
       patched(kCommandInteraction, (R"({"token": ")" + std::string(70000, 'a') + R"("})").c_str()),
       "interaction.token"},
  };
  for (const auto& c : cases) {
    auto r = DecodeInteraction(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::kDecode) << c.name;
    // Looks for the path within the message, so the wording around it may change freely.
    EXPECT_NE(r.error().message.find(c.field), std::string::npos)
        << c.name << ": " << r.error().message;
  }

  // The member sample of the guild page has an empty user: nothing to mention.
  EXPECT_FALSE(DecodeMember(json::parse(R"({"user": {}, "nick": "NOT API SUPPORT",
      "roles": [], "joined_at": "2015-04-26T06:26:56.936000+00:00"})"))
                   .has_value());
  // The tag has an id but no name, and one such tag is enough to refuse the whole channel.
  EXPECT_FALSE(DecodeChannel(json::parse(R"({"id": "1", "type": 15,
      "available_tags": [{"id": "2"}]})"))
                   .has_value());
  // The second id is a number, not text. The good id before it does not save the list: it is not
  // shortened to the entries that could be read.
  EXPECT_FALSE(DecodeChannel(json::parse(R"({"id": "1", "type": 11,
      "applied_tags": ["2", 3]})"))
                   .has_value());
  // Parsed directly and not through a merge patch, so the null value really reaches the decoder,
  // three levels down in the choices of an option.
  EXPECT_FALSE(DecodeApplicationCommand(json::parse(R"({"id": "1", "application_id": "2",
      "name": "repo", "description": "d", "options": [{"type": 3, "name": "repo_type",
      "description": "t", "choices": [{"name": "a", "value": null}]}]})"))
                   .has_value());
}

// Encodes a command, compares it with the JSON Discord expects, then adds the fields a server
// fills in and decodes the result. A field added to one direction and forgotten in the other would
// be lost on this round trip.
TEST(Encode, CommandAndTagsInTheShapeDiscordReads) {
  ApplicationCommand cmd;
  cmd.name = "repo";
  cmd.description = "Creates repository";
  // The two options differ on purpose: one has choices and no minimum length, the other a minimum
  // of 3 and no choices. The unset one is left out of the JSON, not written as null or an empty
  // list, while required is written for both, even when false.
  cmd.options = {{kOptionString,
                  "repo_type",
                  "The type of repo",
                  true,
                  std::nullopt,
                  {{"Unity project repo", "project_repo"}}},
                 {kOptionString, "name", "Type the repository's name", false, 3, {}}};
  // The command's ids are empty at this point and must not appear: an extra key on either side
  // makes the comparison fail. The order of keys plays no part in it.
  EXPECT_EQ(json(cmd), json::parse(R"({"name": "repo", "description": "Creates repository",
      "options": [
        {"type": 3, "name": "repo_type", "description": "The type of repo", "required": true,
         "choices": [{"name": "Unity project repo", "value": "project_repo"}]},
        {"type": 3, "name": "name", "description": "Type the repository's name",
         "required": false, "min_length": 3}]})"));

  // What Discord returns decodes back to the same command, with the ids it gave.
  json back = json(cmd);
  // The encoded command has no ids, so they are added here as text, the way a reply brings them.
  // The version is a field that decoding has to tolerate.
  back["id"] = "10";
  back["application_id"] = "20";
  back["version"] = "1";
  auto decoded = DecodeApplicationCommand(back);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->id, "10");
  // Must stop the test on a wrong count, since the lines below index both options.
  ASSERT_EQ(decoded->options.size(), 2u);
  // The optional minimum comes back holding 3. The choice is checked by value, not by the label
  // shown to users.
  EXPECT_EQ(decoded->options[1].min_length, 3);
  EXPECT_EQ(decoded->options[0].choices[0].value, "project_repo");
}

}  // namespace
}  // namespace teambridge::platform::discord
