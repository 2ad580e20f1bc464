// The REST client against the stateful fake Discord: what a user would see after each call.
#include "sandbox/fakes/discord/fake_discord.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/discord/rest.hpp"
#include "tests/support/raw_http.hpp"

namespace teambridge::platform::discord {
namespace {

using fakes::discord::FakeDiscord;

// Points the client at the fake's own address and gives each call two seconds, so a request that
// gets no reply ends as an error instead of holding up the run.
RestOptions optionsFor(const FakeDiscord& f) {
  RestOptions o;
  o.baseURL = f.APIURL();
  o.timeout = std::chrono::milliseconds(2000);
  return o;
}

// One row with an enabled "task_start" at index 0 and a disabled "task_close" at index 1. Tests
// below rely on this order and on the disabled flag, so a change here changes what they prove.
std::vector<ActionRow> taskButtons() {
  return {ActionRow{{Button{kButtonSuccess, "Start", std::nullopt, "task_start", false},
                     Button{kButtonDanger, "Close", std::nullopt, "task_close", true}}}};
}

// The catch-up after a fresh READY reads these two: every active thread of the guild, and the
// first messages of a post after its starter.
TEST(FakeDiscordRest, ActiveThreadsNewestFirstAndMessagesAfterTheStarter) {
  FakeDiscord fake;
  auto forum = fake.AddForum("tasks");
  auto text = fake.AddTextChannel("general");
  auto alice = fake.AddMember("", "alice");
  // Creation order matters from here on: first, second, then the bot's own post below. The listing
  // is expected to return them in exactly the reverse order.
  auto first = fake.UserPost(forum, alice, "first", "one");
  auto second = fake.UserPost(forum, alice, "second", "two");
  Rest rest(fake.Token(), optionsFor(fake));
  auto own = rest.ForumThreadStart(forum, "by the bot", {}, {"three", {}});
  ASSERT_TRUE(own.has_value()) << own.error().message;

  // The ids are collected in the order received, so the later comparison checks the sorting as
  // well as the membership.
  auto threads = rest.GuildActiveThreads(fake.GuildID());
  ASSERT_TRUE(threads.has_value()) << threads.error().message;
  std::vector<Snowflake> ids;
  for (const auto& t : *threads) {
    ids.push_back(t.id);
    EXPECT_EQ(t.parent_id, forum);
    EXPECT_EQ(t.guild_id, fake.GuildID());
  }
  // Newest first puts alice's oldest post at index 2, which is why the owner check below reads
  // that element.
  EXPECT_EQ(ids, (std::vector<Snowflake>{own->id, second, first}));
  EXPECT_EQ((*threads)[2].owner_id, alice);
  EXPECT_FALSE(rest.GuildActiveThreads(text).has_value());  // not a guild: 10004

  std::vector<Snowflake> replies;
  for (int k = 0; k < 4; ++k) replies.push_back(fake.UserMessage(first, alice, "r"));
  // The first argument is the thread and the second the message to start after. The same id serves
  // for both because a post and its starter message share one. Of the four replies, replies[0] to
  // replies[2] fit the limit of 3 and replies[3] is left out, so the result runs replies[2],
  // replies[1], replies[0].
  auto after = rest.ChannelMessagesAfter(first, first, 3);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  ASSERT_EQ(after->size(), 3u);  // the oldest three after the starter, newest first
  EXPECT_EQ((*after)[0].id, replies[2]);
  EXPECT_EQ((*after)[2].id, replies[0]);
}

// Starts a post through the client, then checks it from both sides: the state the fake holds and
// what the client reads back. The refused posts at the end must leave no trace.
TEST(FakeDiscordRest, ThreadInAForumWithAnAppliedTag) {
  FakeDiscord fake;
  auto forum = fake.AddForum("tasks", {{"", "Не начат", true, "", "🚧"}});
  // The tag went in with an empty id, so the id the fake gave it has to be read back before a post
  // can apply it.
  auto tag = fake.Channel(forum)->available_tags.at(0).id;
  Rest rest(fake.Token(), optionsFor(fake));

  auto th =
      rest.ForumThreadStart(forum, "Task ID: 1, by <@1>", {tag}, {"task text", taskButtons()});
  ASSERT_TRUE(th.has_value()) << th.error().message;
  EXPECT_EQ(th->type, kChannelPublicThread);
  EXPECT_EQ(th->parent_id, forum);
  EXPECT_EQ(th->owner_id, fake.BotUser().id);

  // Read straight from the fake's state and not from the reply above, so a field that was echoed
  // but not stored would fail here.
  auto seen = fake.Channel(th->id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->name, "Task ID: 1, by <@1>");
  EXPECT_EQ(seen->applied_tags, std::vector<Snowflake>{tag});
  auto msgs = fake.Messages(th->id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].id, th->id);  // a post and its starter message share one id
  EXPECT_EQ(msgs[0].content, "task text");
  ASSERT_EQ(msgs[0].components.at(0).components.size(), 2u);
  EXPECT_TRUE(msgs[0].components[0].components[1].disabled);

  // The listing and a read of the message give the same starter back.
  auto list = rest.ChannelMessages(th->id, 1);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].author.id, fake.BotUser().id);

  // A tag of no forum, and a tag id that is not a snowflake, are form errors.
  for (const char* bad : {"123", ""}) {
    // "123" is a well-formed id that matches no tag, and "" is not an id at all. Both must give
    // the same error code and name the field at fault.
    auto r = rest.ForumThreadStart(forum, "x", {bad}, {"t", {}});
    ASSERT_FALSE(r.has_value()) << bad;
    // The client's error message carries the response body as text, so the search depends on the
    // body's spacing: there is a space after the colon.
    EXPECT_NE(r.error().message.find("\"code\": 50035"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("applied_tags"), std::string::npos) << r.error().message;
  }
  // The forum and the one accepted post. A refused start that had still created a thread would
  // make this 3 or 4.
  EXPECT_EQ(fake.Channels().size(), 2u);
}

// Walks one interaction through its life in order: a follow-up too early, a refused empty answer,
// the real answer, a second answer, an edit and a follow-up. Each step depends on the state left
// by the one before, so the calls cannot be reordered.
TEST(FakeDiscordRest, InteractionCallbackFollowUpAndEdit) {
  FakeDiscord::Options o;
  o.interactionDeadline = std::chrono::seconds(30);  // a loaded machine must not miss it
  FakeDiscord fake(o);
  auto ch = fake.AddTextChannel("general");
  auto ann = fake.AddMember("", "ann");
  Rest rest(fake.Token(), optionsFor(fake));
  auto id = fake.InjectCommand(ch, ann, "ping");
  ASSERT_FALSE(id.empty());
  auto token = fake.Interaction(id)->token;
  auto app = fake.ApplicationID();

  // A follow-up before any answer has no webhook yet; an empty answer is refused.
  auto early = rest.FollowupMessageCreate(app, token, {"too early", 0, std::nullopt});
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().message.find("10015"), std::string::npos);
  // InteractionRespond returns an optional error, so has_value() means failure here, the opposite
  // of the calls that return a result.
  auto empty = rest.InteractionRespond(
      id, token, {kCallbackChannelMessageWithSource, InteractionResponseData{}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->message,
            R"(HTTP 400 Bad Request, {"message": "Cannot send an empty message", "code": 50006})");

  InteractionResponseData notice;
  notice.content = "working";
  notice.flags = kMessageFlagEphemeral;
  // This succeeds although a callback was already sent: the refused empty answer did not use up
  // the interaction. The same answer sent again below does find it used and gets 40060.
  ASSERT_FALSE(rest.InteractionRespond(id, token, {kCallbackChannelMessageWithSource, notice}));
  auto again = rest.InteractionRespond(id, token, {kCallbackChannelMessageWithSource, notice});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->message.find("40060"), std::string::npos);

  // Only the content is given. The ephemeral flag set by the first answer must survive the edit,
  // which the check on the original's flags below confirms.
  auto edited = rest.InteractionResponseEdit(app, token, {std::string("pong"), std::nullopt});
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  auto f = rest.FollowupMessageCreate(app, token, {"for everyone", 0, std::nullopt});
  ASSERT_TRUE(f.has_value()) << f.error().message;

  // A snapshot taken after all the calls, so it holds the edited original, the follow-up and every
  // timestamp together.
  auto st = fake.Interaction(id);
  ASSERT_TRUE(st->original.has_value());
  EXPECT_EQ(st->callback_type, kCallbackChannelMessageWithSource);
  EXPECT_EQ(st->original->content, "pong");
  EXPECT_EQ(st->original->flags, kMessageFlagEphemeral);
  ASSERT_EQ(st->followups.size(), 1u);
  EXPECT_EQ(st->followups[0].flags, 0);
  // The timings: the refused empty answer was the first callback read; no bot was connected.
  using TP = std::chrono::steady_clock::time_point;
  EXPECT_EQ(st->writtenAt, TP());
  EXPECT_NE(st->injectedAt, TP());
  EXPECT_LE(st->injectedAt, st->callbackAt);
  // Strict comparisons, because a full HTTP round trip lies between these moments.
  EXPECT_LT(st->callbackAt, st->editedAt);
  EXPECT_LT(st->editedAt, st->followupAt);
  // Others see only the public follow-up in the channel.
  auto visible = rest.ChannelMessages(ch, 50);
  ASSERT_TRUE(visible.has_value());
  // The channel got two messages, but the original is ephemeral and stays out of the listing. Only
  // the follow-up, sent with flags 0, remains.
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].content, "for everyone");
}

// Path segments are read percent-decoded, as Discord reads them: discord.js edits the original
// response at ".../messages/%40original" and reads the reply's interaction metadata whole.
TEST(FakeDiscordRest, PercentEscapesInThePath) {
  FakeDiscord::Options o;
  o.interactionDeadline = std::chrono::seconds(30);
  FakeDiscord fake(o);
  auto ch = fake.AddTextChannel("general");
  auto id = fake.InjectCommand(ch, fake.AddMember("", "ann"), "ping");
  auto token = fake.Interaction(id)->token;
  // Hands the request directly to the fake, with no socket and no client between, so the escapes
  // in the path arrive exactly as written. No Authorization header is set: these routes are
  // addressed by the interaction token in the path.
  auto request = [&](std::string method, std::string path, std::string body) {
    fakes::RecordedRequest r;
    r.method = std::move(method);
    r.path = "/api/v10" + path;
    r.target = r.path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return fake.Handle(r);
  };
  // The edit below needs an original response to exist, so the interaction is answered first.
  ASSERT_EQ(request("POST", "/interactions/" + id + "/" + token + "/callback",
                    R"({"type": 4, "data": {"content": "working", "flags": 64}})")
                .status,
            204);
  const std::string hook = "/webhooks/" + fake.ApplicationID() + "/" + token + "/messages/";
  // "%40" decodes to "@", so the last segment reads "@original" and the edit reaches the answer
  // sent above.
  auto edited = request("PATCH", hook + "%40original", R"({"content": "pong"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(fake.Interaction(id)->original->content, "pong");
  // Discord names who authorized the interaction; discord.js reads it from every response.
  auto meta = nlohmann::json::parse(edited.body)["interaction_metadata"];
  // The nested braces build a JSON object and not an array: nlohmann::json reads a list of pairs
  // that each begin with a string as keys and values. The result is {"0": guild id}.
  EXPECT_EQ(meta["authorizing_integration_owners"], nlohmann::json({{"0", fake.GuildID()}}));
  // A malformed escape is no escape: the segment names no message.
  EXPECT_EQ(request("PATCH", hook + "%4", R"({"content": "x"})").status, 404);
}

// The first half lets an interaction expire; the second maps each kind of missing object, and a
// wrong token, to the code the caller should see.
TEST(FakeDiscordRest, LateCallbackAndUnknownObjects) {
  FakeDiscord::Options o;
  o.interactionDeadline = std::chrono::milliseconds(50);
  FakeDiscord fake(o);
  auto ch = fake.AddTextChannel("general");
  auto ann = fake.AddMember("", "ann");
  Rest rest(fake.Token(), optionsFor(fake));
  auto id = fake.InjectCommand(ch, ann, "ping");
  // 80 ms against a deadline of 50 ms, so the callback is late even though its id and token are
  // right.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto late = rest.InteractionRespond(id, fake.Interaction(id)->token,
                                      {kCallbackDeferredChannelMessageWithSource, std::nullopt});
  ASSERT_TRUE(late.has_value());
  EXPECT_NE(late->message.find("10062"), std::string::npos);

  // The calls run while this array is being built, and the loop afterwards only compares texts.
  // The delete returns an optional error and is therefore dereferenced, while the others return a
  // result with error(). The last row looks for the HTTP status 401 instead of a Discord code.
  struct Case {
    const char* name;
    Error err;
    const char* code;
  } cases[] = {
      {"channel", rest.Channel("1").error(), "10003"},
      {"message", rest.ChannelMessage(ch, "1").error(), "10008"},
      {"member", rest.GuildMember(fake.GuildID(), "1").error(), "10007"},
      {"command", *rest.ApplicationCommandDelete(fake.ApplicationID(), "", "1"), "10063"},
      {"bad token", Rest("wrong", optionsFor(fake)).CurrentUser().error(), "401"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.err.message.find(c.code), std::string::npos) << c.name << ": " << c.err.message;
  }
}

// Follows tag ids through a channel edit, then presses buttons on a message and replaces them.
TEST(FakeDiscordRest, ForumTagsGetIdsAndPressesNeedEnabledButtons) {
  FakeDiscord fake;
  auto forum = fake.AddForum("tasks", {{"", "other", false, "", ""}});
  auto kept = fake.Channel(forum)->available_tags[0].id;
  auto ann = fake.AddMember("", "ann");
  Rest rest(fake.Token(), optionsFor(fake));

  ChannelEdit e;
  // The edit sends the whole tag list. The entry with its id must keep that id, and the entry with
  // an empty id must be given a new one; without the id the first could not be matched to the
  // existing tag.
  e.available_tags =
      std::vector<ForumTag>{{kept, "other", false, "", ""}, {"", "Готово", true, "", "✅"}};
  e.position = 0;
  auto edited = rest.ChannelEdit(forum, e);
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  ASSERT_EQ(edited->available_tags.size(), 2u);
  EXPECT_EQ(edited->available_tags[0].id, kept);
  EXPECT_FALSE(edited->available_tags[1].id.empty());
  EXPECT_EQ(edited->available_tags[1].emoji_name, "✅");

  // Uses the old tag id after the edit, so this also shows that the id is still valid in the
  // forum.
  auto post = fake.UserPost(forum, ann, "Bug", "it breaks", {kept});
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(fake.Channel(post)->owner_id, ann);
  auto msg = rest.ChannelMessageSendComplex(post, {"Bug\nit breaks", taskButtons()});
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_TRUE(fake.InjectComponent(post, msg->id, ann, "task_close").empty());  // disabled
  // A press returns the id of the new interaction, and an empty id means it was refused. The two
  // presses differ only in the button's disabled flag.
  auto press = fake.InjectComponent(post, msg->id, ann, "task_start");
  ASSERT_FALSE(press.empty());

  // Sends components only: the two buttons become one, while the text must stay as it was, which
  // the content check below confirms.
  auto replaced = rest.ChannelMessageEditComponents(
      post, msg->id,
      {ActionRow{{Button{kButtonDanger, "Close", Emoji{"🍀", ""}, "task_close", false}}}});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  auto now = fake.Message(post, msg->id);
  ASSERT_EQ(now->components.at(0).components.size(), 1u);
  EXPECT_EQ(now->components[0].components[0].emoji->name, "🍀");
  EXPECT_EQ(now->content, "Bug\nit breaks");
  // The person's starter message cannot be edited by the bot.
  auto theirs = rest.ChannelMessageEditComponents(post, post, {});
  ASSERT_FALSE(theirs.has_value());
  EXPECT_NE(theirs.error().message.find("50005"), std::string::npos);
}

// Scripted faults hit matching requests once, and then the fake answers normally again. The two
// faults show different client behaviour: a 429 is waited out and retried, a 502 is returned to
// the caller.
TEST(FakeDiscordRest, ScriptedFaultsAndCommands) {
  FakeDiscord fake;
  Rest rest(fake.Token(), optionsFor(fake));
  auto app = fake.ApplicationID();
  // Set before any command call, so the first request under this path is the one refused. The
  // short wait of 0.05 s fits easily within the client's time-out.
  fake.RateLimitNext("/applications/", 0.05);
  fake.FailNext("GET", "/gateway/bot", 502, R"({"message": "upstream", "code": 0})");

  ApplicationCommand cmd;
  cmd.name = "ping";
  cmd.description = "pongs in a reply";
  auto created = rest.ApplicationCommandCreate(app, "", cmd);  // after one 429
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_FALSE(created->id.empty());
  // Were the client to retry a 502 by itself, this call would succeed on the second try and the
  // fault would go unseen. The explicit second call below takes that role.
  auto gw = rest.GatewayBot();
  ASSERT_FALSE(gw.has_value());
  EXPECT_EQ(gw.error().status, 502);
  gw = rest.GatewayBot();
  ASSERT_TRUE(gw.has_value()) << gw.error().message;
  EXPECT_EQ(gw->url, fake.GatewayURL());

  ASSERT_EQ(fake.Commands().size(), 1u);
  ASSERT_FALSE(rest.ApplicationCommandDelete(app, "", created->id));
  EXPECT_TRUE(fake.Commands().empty());
  // A deleted command leaves Commands() but is kept in a separate list, so a test can tell a
  // deletion from a command that never existed.
  ASSERT_EQ(fake.DeletedCommands().size(), 1u);
  EXPECT_EQ(fake.DeletedCommands()[0].name, "ping");

  cmd.name = "Ping";  // command names are lower case
  EXPECT_FALSE(rest.ApplicationCommandCreate(app, "", cmd).has_value());
}

// The fake reads what it was sent by Discord's own field names, not through the bot's decoders: a
// field that the bot's encoder and decoder both misnamed would otherwise look right here.
TEST(FakeDiscordRest, ReadsACommandByDiscordsFieldNames) {
  FakeDiscord fake;
  // Option "a" uses Discord's names and option "b" camel-case variants that Discord does not
  // define. The request is still accepted, but the unknown names must leave the length unset and
  // the option not required.
  const std::string body = R"({"name": "folder", "description": "d", "options": [
      {"type": 3, "name": "a", "description": "x", "required": true, "min_length": 3},
      {"type": 3, "name": "b", "description": "y", "minLength": 3, "isRequired": true}]})";
  const std::string api = fake.APIURL();  // http://127.0.0.1:PORT/api/v10
  const std::string port = api.substr(17, api.find('/', 17) - 17);
  // Written out by hand so that none of the bot's encoding code takes part. Content-Length is
  // computed from the body and must match it, or the server would cut the JSON short or wait for
  // more.
  auto a = testsupport::RawExchange(
      port, "POST /api/v10/applications/" + fake.ApplicationID() +
                "/commands HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bot " +
                fake.Token() +
                "\r\nUser-Agent: DiscordBot (https://example.test, 1)\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(a.status, 201) << a.body;

  auto cmds = fake.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].options.size(), 2u);
  EXPECT_EQ(cmds[0].options[0].min_length, 3);
  EXPECT_TRUE(cmds[0].options[0].required);
  EXPECT_EQ(cmds[0].options[1].min_length, std::nullopt);
  EXPECT_FALSE(cmds[0].options[1].required);
}

}  // namespace
}  // namespace teambridge::platform::discord
