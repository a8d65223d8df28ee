// How the tool reaches volumes. By default through the user's device server
// (quorveld), so that any number of programs can use one volume at a time:
// when none answers at the usual socket the tool starts one, detached, that
// exits once it has had no client for a while (with the systemd user units
// installed, socket activation starts it instead). --device SOCKET names a
// server and starts none; --local works in this process, as a program of
// its own that holds the volumes it mounts.
//
// The tool and a server it did not start may map drive letters differently
// (QUORVEL_DRIVES), and then one host path names two folders. So every
// mount through a server is checked: the server must find the very store
// file that the tool found in the folder it was named.
#ifndef QUORVEL_CLI_ROAD_H
#define QUORVEL_CLI_ROAD_H

#include <string>

#include "cli/commands.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// How long an idle server started by the tool stays up, in seconds: long
// enough for the next command of a script, short enough to be gone soon
// after the last.
inline constexpr int kIdleExitSeconds = 60;

// A program of this package: the one beside this program's own file when
// there is one, else the bare name, for the PATH to find.
std::string ProgramPath(const char* name);

// Opens the session's road: in process with session.local, the server at
// session.socket when session.explicitSocket is set, else the usual server,
// started when none answers. Returns kExitOk, or reports why not and
// returns the status.
int OpenRoad(Session& session);

// Whether a volume mounted through a server is the folder at linuxFolder:
// the server's description of the store file is the one the file has here
// (its creation time, which no copy keeps). storeName is the store's name
// in that folder. Always true in process.
bool SameFolder(Volume& volume, const std::string& linuxFolder, const std::string& storeName);

// The refusal when the server found another folder, or none, where the tool
// found the volume. Returns kExitFailed.
int ReportOtherFolder(Session& session, const std::string& typed);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_ROAD_H
