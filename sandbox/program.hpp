// The sandbox program: the world, the page, and the bot's settings file, until a signal ends it.
#pragma once

namespace teambridge::sandbox {

// Flags: --port N (the page's port on 127.0.0.1, default 8750; 0 picks one), --settings FILE (where
// the bot's settings are written, mode 600), --web DIR (the page's files), --db-port N (the database
// on 127.0.0.1, relayed so that the page can stop it), --bot-log FILE (where the bot's standard
// error goes, shown on the page). Returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace teambridge::sandbox
