// traffic_hub's run, from its command line to its end: kept in the library
// so that the program's file is only its entry, and its tests can run it
// whole in a child process as a user would.
#ifndef QUILLMOR_HUB_HUB_RUN_H
#define QUILLMOR_HUB_HUB_RUN_H

namespace hub {

// Reads the command line (CONFIG, --check, --init-db, --help); with
// --check, checks the configuration and says whether it is sound; with
// --init-db, makes or upgrades the schema of the configured database;
// otherwise serves until SIGINT or SIGTERM. 0 on success, 1 with one line
// per problem on the standard error.
int runHub(int argc, char** argv);

} // namespace hub

#endif // QUILLMOR_HUB_HUB_RUN_H
