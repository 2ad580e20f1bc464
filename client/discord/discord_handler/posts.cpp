// The task forum listener: a person's new post becomes a task; the catch-up files the posts that
// came while the bot was away; the retries finish the posts whose filing failed for a passing
// reason. Every path goes through the controller's FilePost, keyed by the thread, so each can
// resume what another left and none files a post twice.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "client/discord/task_forum.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

namespace {

// Enough to remember every post a catch-up could meet again: Discord keeps at most 1000 threads
// of a guild active.
constexpr std::size_t kFiledMemory = 4096;
// Posts waiting for a retry; beyond, a post waits for the next catch-up.
constexpr std::size_t kMaxRetries = 10000;
// The back-off of the retries: the first wait, and the cap that bounds how long after the
// database (or Discord) comes back the last post waits.
constexpr std::chrono::milliseconds kRetryFirst{1000};
constexpr std::chrono::milliseconds kRetryCap{15000};

constexpr std::string_view kCannotFile = "unable to file this post as a task";

bool isRefusal(const pd::Message& m, const pd::Snowflake& botID) {
  return m.author.id == botID && m.content.starts_with(kCannotFile);
}

// A wait between half and all of `d`, so that replicas and restarts do not retry in step.
Clock::duration jittered(std::chrono::milliseconds d) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> half(d.count() / 2, d.count());
  return std::chrono::milliseconds(half(rng));
}

}  // namespace

struct Handler::Retries {
  struct Entry {
    pd::Channel thread;
    Path path = Path::kRetry;
    Told told;
  };
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Entry> queue;  // oldest first
  std::unordered_set<pd::Snowflake> queued;
  Clock::time_point at{};  // no attempt before this
  std::chrono::milliseconds delay = kRetryFirst;
  std::jthread worker;
};

std::shared_ptr<Handler::Retries> Handler::makeRetries() { return std::make_shared<Retries>(); }

Handler::Claim Handler::claimPost(const pd::Snowflake& thread) {
  std::lock_guard lock(postsMu);
  if (postsFiled.contains(thread)) return Claim::kDone;
  return postsFiling.insert(thread).second ? Claim::kClaimed : Claim::kBusy;
}

void Handler::releasePost(const pd::Snowflake& thread, bool filed) {
  std::lock_guard lock(postsMu);
  postsFiling.erase(thread);
  if (!filed || !postsFiled.insert(thread).second) return;
  postsFiledOrder.push_back(thread);
  if (postsFiledOrder.size() > kFiledMemory) {
    postsFiled.erase(postsFiledOrder.front());
    postsFiledOrder.pop_front();
  }
}

bool Handler::isPerson(Session& s, const pd::Channel& thread) const {
  // The bot's own posts (tasks filed from Telegram among them) are tasks already.
  return thread.parent_id == conf.IsTaskForum && thread.owner_id != s.BotUser().id;
}

void Handler::ListenPosts(Session& s, const pd::Channel& thread) {
  if (!isPerson(s, thread)) return;
  if (claimPost(thread.id) != Claim::kClaimed) return;
  Told told;
  const Outcome o = fileThread(s, thread, Path::kLive, told);
  // Released first: a retry that finds the post still claimed waits its turn.
  releasePost(thread.id, o.filing == Filing::kFiled || o.filing == Filing::kRefused);
  if (o.filing == Filing::kRetry) queueRetry(thread, Path::kRetry, told);
}

void Handler::DeferPost(Session& s, const pd::Channel& thread) {
  if (!isPerson(s, thread)) return;
  // Read from its starter: by the time its turn comes, others may have written in the thread.
  queueRetry(thread, Path::kRetry, {});
}

std::optional<domain::Task> Handler::readPost(Session& s, const pd::Channel& thread, Path path,
                                              Filing& why) {
  const pd::Snowflake botID = s.BotUser().id;
  auto failed = [&](std::string_view what, const Error& e) -> std::optional<domain::Task> {
    log::Warn(fmt::format("unable to {}: {}", what, e.message),
              {{"thread", thread.id}, {"user", thread.owner_id}});
    why = e.Retryable() ? Filing::kRetry : Filing::kGaveUp;
    return std::nullopt;
  };

  pd::Message msg;
  if (path == Path::kLive) {
    auto list = s.REST().ChannelMessages(thread.id, 1);
    if (!list) return failed("list the post's messages", list.error());
    if (list->empty()) {
      log::Printf("the post {} has no message", thread.id);
      why = Filing::kGaveUp;
      return std::nullopt;
    }
    auto got = s.REST().ChannelMessage(thread.id, list->front().id);
    if (!got) return failed("get the post's message", got.error());
    msg = std::move(*got);
  } else {
    if (path == Path::kCatchUp) {
      // A post the bot refused before is left alone; the refusal comes early in the thread.
      auto after = s.REST().ChannelMessagesAfter(thread.id, thread.id, 100);
      if (!after) return failed("list the post's messages", after.error());
      if (std::any_of(after->begin(), after->end(),
                      [&](const pd::Message& m) { return isRefusal(m, botID); })) {
        why = Filing::kRefused;
        return std::nullopt;
      }
    }
    // The bot may have written into the thread since: the post's own text is its starter's,
    // which shares the thread's id.
    auto got = s.REST().ChannelMessage(thread.id, thread.id);
    if (!got) return failed("get the first message of the post", got.error());
    msg = std::move(*got);
  }
  if (msg.author.id == botID) {
    why = Filing::kRefused;
    return std::nullopt;
  }

  const std::string text = thread.name + "\n" + msg.content;
  // The task message repeats the post; Discord would refuse it after the task was stored.
  if (std::size_t n = controller::Chars(text); n > controller::kMaxMessageChars) {
    // Best effort: the post stays unfiled whether or not the note arrives.
    (void)s.REST().ChannelMessageSend(
        thread.id, fmt::format("{}: its title and text have {} characters, a Discord message "
                               "holds at most {}; please make a shorter post",
                               kCannotFile, n, controller::kMaxMessageChars));
    why = Filing::kRefused;
    return std::nullopt;
  }

  // Mostly known from the gateway: the guild's member route is one bucket of 5 per 5 s.
  auto member = s.Members().Get(s.REST(), thread.guild_id, msg.author.id);
  if (!member) {
    if (member.error().Retryable()) return failed("get the post's author", member.error());
    // The author left the server: there is no member to name as the creator.
    log::Warn(fmt::format("unable to get the post's author: {}", member.error().message),
              {{"thread", thread.id}, {"user", msg.author.id}});
    // Best effort: the failure is logged above.
    (void)s.REST().ChannelMessageSend(thread.id,
                                      fmt::format("{}: {}", kCannotFile, member.error().message));
    why = Filing::kRefused;
    return std::nullopt;
  }

  domain::Task t;
  t.Description = text;
  t.Creator = pd::Mention(member->user);
  return t;
}

Handler::Outcome Handler::fileThread(Session& s, const pd::Channel& thread, Path path, Told& told) {
  TaskForum forum(s.REST(), *stateTags, conf.IsTaskForum, nullptr, s.BotUser().id);
  controller::ForumPost p{thread.id, thread.name, nullptr, path == Path::kCatchUp};
  // The thread's key first: a post filed or half filed before is completed from its row.
  controller::TaskResult r = controller->FilePost(forum, p);
  // The catch-up meets every active post, most of them filed long ago: one whose key could not
  // be read is not told anything, since it may well be a task already.
  const bool quiet = r.Failed == controller::FilingStep::kStore && path == Path::kCatchUp;
  if (!r.Err && r.Task == nullptr) {
    Filing why = Filing::kRefused;
    auto t = readPost(s, thread, path, why);
    if (!t) return {why, false};
    p.New = std::make_shared<const domain::Task>(std::move(*t));
    r = controller->FilePost(forum, p);
  }

  auto warn = [&](const std::string& msg) {
    log::Warn(msg, {{"thread", thread.id}, {"user", thread.owner_id}});
  };
  const bool passing = r.Err && r.Err->Retryable();
  switch (r.Failed) {
    case controller::FilingStep::kNone:
      return {Filing::kFiled, r.Complete};
    case controller::FilingStep::kStore:
      warn(fmt::format("unable to write task to db, {}", r.Err->message));
      // Said once: the post is filed later without another word, when a retry gets through.
      if (!told.store && !quiet) {
        // Best effort: the failure is logged above.
        (void)s.REST().ChannelMessageSend(
            thread.id, fmt::format("unable to write task to db, {}", r.Err->message));
        told.store = true;
      }
      return {passing ? Filing::kRetry : Filing::kGaveUp, false};
    case controller::FilingStep::kPost:
      warn(fmt::format("th start message edition is not complete: {}", r.Err->message));
      if (passing) return {Filing::kRetry, false};
      // Best effort: the failure is logged above.
      (void)s.REST().ChannelMessageSend(thread.id,
                                        fmt::format("{}: {}", kCannotFile, r.Err->message));
      return {Filing::kRefused, false};
    case controller::FilingStep::kRecord:
      warn(fmt::format("unable to update task at the db, {}", r.Err->message));
      if (!told.record) {
        // Best effort: the failure is logged above.
        (void)s.REST().ChannelMessageSend(
            thread.id, fmt::format("unable to update task at the db, {}", r.Err->message));
        told.record = true;
      }
      return {passing ? Filing::kRetry : Filing::kGaveUp, false};
    case controller::FilingStep::kRename:
      warn(fmt::format("th edition is not complete: {}", r.Err->message));
      return {passing ? Filing::kRetry : Filing::kFiled, false};
  }
  return {Filing::kFiled, false};
}

void Handler::queueRetry(const pd::Channel& thread, Path path, Told told) {
  std::lock_guard lock(retries->mu);
  if (retries->queued.contains(thread.id)) {
    for (auto& e : retries->queue) {
      if (e.thread.id != thread.id) continue;
      e.told.store |= told.store;
      e.told.record |= told.record;
    }
    return;
  }
  if (retries->queue.size() >= kMaxRetries) {
    log::Warn("too many posts wait for a retry; this one waits for the next catch-up",
              {{"thread", thread.id}, {"user", thread.owner_id}});
    return;
  }
  if (retries->queue.empty()) retries->at = Clock::now() + jittered(retries->delay);
  retries->queued.insert(thread.id);
  retries->queue.push_back({thread, path, told});
  retries->cv.notify_all();
}

std::size_t Handler::PendingRetries() const {
  std::lock_guard lock(retries->mu);
  return retries->queue.size();
}

void Handler::StartRetries(Session& s) {
  StopRetries();
  retries->worker = std::jthread([this, &s](std::stop_token st) {
    Retries& r = *retries;
    std::unique_lock lock(r.mu);
    while (!st.stop_requested()) {
      if (r.queue.empty()) {
        r.cv.wait(lock, st, [&] { return !r.queue.empty(); });
        continue;
      }
      if (Clock::now() < r.at) {
        r.cv.wait_until(lock, st, r.at, [] { return false; });
        continue;
      }
      Retries::Entry e = r.queue.front();
      r.queue.pop_front();
      lock.unlock();
      Filing f = Filing::kRetry;
      const Claim c = claimPost(e.thread.id);
      if (c == Claim::kClaimed) {
        f = fileThread(s, e.thread, e.path, e.told).filing;
        releasePost(e.thread.id, f == Filing::kFiled || f == Filing::kRefused);
        if (f == Filing::kFiled) log::Printf("forum retry: post {} filed", e.thread.id);
      } else if (c == Claim::kDone) {
        f = Filing::kFiled;
      }
      lock.lock();
      if (f != Filing::kRetry) {
        r.queued.erase(e.thread.id);
        r.delay = kRetryFirst;
        continue;
      }
      // One failure defers every post: during an outage a round costs one attempt.
      r.queue.push_back(std::move(e));
      if (c == Claim::kClaimed) r.delay = std::min(r.delay * 2, kRetryCap);
      r.at = Clock::now() + jittered(c == Claim::kClaimed ? r.delay : kRetryFirst);
    }
  });
}

void Handler::StopRetries() {
  if (!retries->worker.joinable()) return;
  retries->worker.request_stop();
  retries->worker.join();
}

int Handler::CatchUpPosts(Session& s) {
  const pd::Snowflake botID = s.BotUser().id;
  pd::Snowflake guildID;
  if (auto forum = s.State().Channel(conf.IsTaskForum)) {
    guildID = forum->guild_id;
  } else if (auto read = s.REST().Channel(conf.IsTaskForum)) {
    guildID = read->guild_id;
  } else {
    log::Printf("forum catch-up: unable to read the task forum: {}", read.error());
    return 0;
  }
  auto threads = s.REST().GuildActiveThreads(guildID);
  if (!threads) {
    log::Printf("forum catch-up: unable to list the active threads: {}", threads.error());
    return 0;
  }
  // Oldest first, so that the tasks are numbered in the order the posts were made.
  std::reverse(threads->begin(), threads->end());
  int filed = 0;
  int deferred = 0;
  bool failing = false;
  for (const pd::Channel& thread : *threads) {
    if (thread.parent_id != conf.IsTaskForum || thread.owner_id == botID) continue;
    if (claimPost(thread.id) != Claim::kClaimed) continue;
    if (failing) {
      // After a passing failure the rest go to the retries, which try one at a time.
      releasePost(thread.id, false);
      queueRetry(thread, Path::kCatchUp, {});
      ++deferred;
      continue;
    }
    Told told;
    const Outcome o = fileThread(s, thread, Path::kCatchUp, told);
    releasePost(thread.id, o.filing == Filing::kFiled || o.filing == Filing::kRefused);
    if (o.filing == Filing::kFiled && !o.complete) ++filed;
    if (o.filing == Filing::kRetry) {
      queueRetry(thread, Path::kCatchUp, told);
      ++deferred;
      failing = true;
    }
  }
  log::Printf("forum catch-up: {} posts filed that came while the bot was away", filed);
  if (deferred > 0) log::Printf("forum catch-up: {} posts left to the retries", deferred);
  return filed;
}

}  // namespace teambridge::client::discord::discord_handler
