// Who a message pings: the fake works it out as Discord does, and the REST client's bodies ping
// nobody unless the caller names the users.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/discord/rest.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"

namespace teambridge::platform::discord {
namespace {

using fakes::RecordedRequest;
using fakes::discord::FakeDiscord;
using fakes::discord::Pings;
using nlohmann::json;

// Sends texts full of mentions under different settings and compares the pings the fake worked out
// with the expected ones. The first test hands built requests directly to the fake's Handle, so no
// client shapes the body; the second goes through Rest to show what its bodies allow. The role id
// is not registered with the fake, it only appears in the texts and lists. Pings are compared as
// text made by describe, so the order of users and roles counts.
constexpr const char* kRole = "111111111111111111";

// A query is split off the path, while target keeps the full form: "/webhooks/A/T?wait=true" gives
// the path "/api/v10/webhooks/A/T" and the query "wait=true", without the question mark.
RecordedRequest post(const FakeDiscord& fake, const std::string& path, const json& body) {
  RecordedRequest r;
  r.method = "POST";
  r.path = "/api/v10" + path;
  r.target = r.path;
  auto q = path.find('?');
  if (q != std::string::npos) {
    r.path = "/api/v10" + path.substr(0, q);
    r.query = path.substr(q + 1);
  }
  r.headers = {{"Authorization", "Bot " + fake.Token()}, {"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

// Gives failures a readable form: everyone plus user 1 and role 2 becomes "everyone u1 r2", and no
// pings at all become an empty string.
std::string describe(const Pings& p) {
  std::string s = p.everyone ? "everyone" : "";
  for (const auto& u : p.users) s += " u" + u;
  for (const auto& r : p.roles) s += " r" + r;
  return s;
}

TEST(Mentions, FakeWorksOutPingsAsDiscordDoes) {
  FakeDiscord::Options o;
  o.interactionDeadline = std::chrono::seconds(30);
  FakeDiscord fake(o);
  const auto ch = fake.AddTextChannel("general");
  const auto alice = fake.AddMember("", "alice");
  const auto bob = fake.AddMember("", "bob");
  // Bob is mentioned in the "<@!id>" form, which must count like "<@id>". The id of nines belongs
  // to no member and is missing from each expected result.
  const std::string content = "@everyone <@&" + std::string(kRole) + "> <@" + alice + "> <@!" +
                              bob + "> <@999999999999999999> hi";
  Pings all{true, {alice, bob}, {kRole}};
  Pings usersOnly{false, {alice, bob}, {}};

  struct Case {
    std::string name;
    bool webhook;  // a follow-up instead of a channel message
    json allowed;  // null: none sent
    int status;    // 200, or 400 for a form error
    Pings want;
  };
  // "parse" admits whole kinds of mention, the "users" and "roles" lists admit single ids. With
  // neither sent, a channel message pings everyone it mentions but a follow-up only the users.
  // Admitting users both ways at once is a form error.
  const Case cases[] = {
      {"channel default", false, nullptr, 200, all},
      {"channel parse nothing", false, json{{"parse", json::array()}}, 200, {}},
      {"channel parse users", false, json{{"parse", {"users"}}}, 200, usersOnly},
      {"channel listed user", false, json{{"users", {alice}}}, 200, {false, {alice}, {}}},
      {"channel listed role",
       false,
       json{{"parse", json::array()}, {"roles", {kRole}}},
       200,
       {false, {}, {kRole}}},
      {"channel parse everyone", false, json{{"parse", {"everyone"}}}, 200, {true, {}, {}}},
      {"parse and list together", false, json{{"parse", {"users"}}, {"users", {alice}}}, 400, {}},
      {"unknown kind", false, json{{"parse", {"admins"}}}, 400, {}},
      {"not an object", false, json::array(), 400, {}},
      {"follow-up default", true, nullptr, 200, usersOnly},
      {"follow-up parse nothing", true, json{{"parse", json::array()}}, 200, {}},
  };
  for (const Case& c : cases) {
    json body{{"content", content}};
    // A null case leaves the key out of the body altogether, since the default applies when
    // nothing is sent.
    if (!c.allowed.is_null()) body["allowed_mentions"] = c.allowed;
    std::string path = "/channels/" + ch + "/messages";
    if (c.webhook) {
      // Each follow-up case gets its own interaction, which must be answered before its webhook
      // accepts messages. The deferred callback does that without adding any text that could ping.
      auto id = fake.InjectCommand(ch, alice, "ping");
      ASSERT_FALSE(id.empty());
      auto token = fake.Interaction(id)->token;
      ASSERT_EQ(fake.Handle(post(fake, "/interactions/" + id + "/" + token + "/callback",
                                 json{{"type", kCallbackDeferredChannelMessageWithSource}}))
                    .status,
                204);
      // wait=true asks for the created message in the reply; its id is needed for the lookup
      // below.
      path = "/webhooks/" + fake.ApplicationID() + "/" + token + "?wait=true";
    }
    auto reply = fake.Handle(post(fake, path, body));
    ASSERT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(reply.body)["code"], 50035) << c.name;
      continue;
    }
    auto sent = json::parse(reply.body);
    // Follow-ups are looked up in the same channel, as they are posted where the command was used.
    auto m = fake.Message(ch, sent["id"]);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(describe(m->pings), describe(c.want)) << c.name;
    EXPECT_EQ(m->allowed_mentions, c.allowed) << c.name;
    // The message object says the same.
    EXPECT_EQ(sent["mention_everyone"], c.want.everyone) << c.name;
    EXPECT_EQ(sent["mentions"].size(), c.want.users.size()) << c.name;
    EXPECT_EQ(sent["mention_roles"], json(c.want.roles)) << c.name;
  }
}

TEST(Mentions, ClientBodiesPingOnlyTheUsersNamed) {
  FakeDiscord::Options o;
  o.interactionDeadline = std::chrono::seconds(30);
  FakeDiscord fake(o);
  const auto ch = fake.AddTextChannel("general");
  const auto forum = fake.AddForum("tasks");
  const auto alice = fake.AddMember("", "alice");
  RestOptions ro;
  ro.baseURL = fake.APIURL();
  Rest rest(fake.Token(), ro);
  const std::string hostile = "@everyone @here <@&" + std::string(kRole) + "> <@" + alice + ">";

  auto plain = rest.ChannelMessageSend(ch, hostile);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(fake.Message(ch, plain->id)->pings.None());

  // The text is the same as before, so Alice is pinged only because she is named here; everyone
  // and the role stay quiet.
  auto named = rest.ChannelMessageSendComplex(ch, {hostile, {}, MentionUsers({alice})});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(describe(fake.Message(ch, named->id)->pings), describe({false, {alice}, {}}));

  auto thread = rest.ForumThreadStart(forum, "post", {}, {hostile, {}});
  ASSERT_TRUE(thread) << thread.error().message;
  // The thread id is used twice because the starter message shares it.
  EXPECT_TRUE(fake.Message(thread->id, thread->id)->pings.None());

  auto id = fake.InjectCommand(ch, alice, "ping");
  auto token = fake.Interaction(id)->token;
  InteractionResponseData notice;
  notice.content = hostile;
  ASSERT_FALSE(rest.InteractionRespond(id, token, {kCallbackChannelMessageWithSource, notice}));
  WebhookParams follow;
  follow.content = hostile;
  auto f = rest.FollowupMessageCreate(fake.ApplicationID(), token, follow);
  ASSERT_TRUE(f) << f.error().message;
  auto st = fake.Interaction(id);
  EXPECT_TRUE(st->original->pings.None());
  EXPECT_TRUE(st->followups.at(0).pings.None());

  // An edit of the content is worked out again; so is the edit that names the user.
  WebhookEdit edit;
  edit.content = hostile + " again";
  ASSERT_TRUE(rest.InteractionResponseEdit(fake.ApplicationID(), token, edit));
  EXPECT_TRUE(fake.Interaction(id)->original->pings.None());
  // The content is the same as in the previous edit, so the new ping comes from this list alone.
  edit.allowed_mentions = MentionUsers({alice});
  ASSERT_TRUE(rest.InteractionResponseEdit(fake.ApplicationID(), token, edit));
  EXPECT_EQ(describe(fake.Interaction(id)->original->pings), describe({false, {alice}, {}}));
}

}  // namespace
}  // namespace teambridge::platform::discord
