// Runs the fake Discord alone with a small seeded guild, for trying the bot by hand:
// point DISCORD_API_URL at the printed REST base and use the printed bot token.
// `--discord-limits` turns on Discord's rate limits; GET /fake/refused counts the 429s.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tests/fakes/discord/fake_discord.hpp"

namespace dc = teambridge::platform::discord;
using teambridge::fakes::discord::FakeDiscord;

int main(int argc, char** argv) {
  teambridge::fakes::discord::FakeDiscord::Options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--discord-limits") == 0) {
      opts.rateLimits.enabled = true;
    } else {
      std::fprintf(stderr, "usage: %s [--discord-limits]\n", argv[0]);
      return 2;
    }
  }

  // Block the signals before any server thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeDiscord fake(opts);
  std::string projects = fake.AddCategory("Projects");
  std::string general = fake.AddTextChannel("general");
  std::string project = fake.AddTextChannel("ABC-1-demo", projects);
  std::string tasks = fake.AddForum("tasks");
  std::string alice = fake.AddMember("", "alice");
  std::string bob = fake.AddMember("", "bob");
  std::string dm = fake.AddDM(alice);

  std::printf("REST base:   %s\n", fake.APIURL().c_str());
  std::printf("gateway:     %s\n", fake.GatewayURL().c_str());
  std::printf("bot token:   %s\n", fake.Token().c_str());
  std::printf("guild:       %s\n", fake.GuildID().c_str());
  std::printf("bot user:    %s (application %s)\n", fake.BotUser().id.c_str(),
              fake.ApplicationID().c_str());
  std::printf("category Projects: %s\ntext #general: %s\ntext #ABC-1-demo: %s\nforum tasks: %s\n",
              projects.c_str(), general.c_str(), project.c_str(), tasks.c_str());
  std::printf("members: alice %s, bob %s; DM with alice: %s\n", alice.c_str(), bob.c_str(),
              dm.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  auto refused = fake.Refused();
  std::printf("stopping on signal %d; refused (429): %lld total, %lld global, %lld route\n", sig,
              static_cast<long long>(refused.total), static_cast<long long>(refused.global),
              static_cast<long long>(refused.route));
  return 0;
}
