// Commands on whole volumes: create, destroy, info and check (and its repair).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/recycle_space.h"
#include "cli/sizes.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// A store that holds nothing but its header record; anything longer keeps
// recorded extra bits.
constexpr uint32_t kEmptyStoreBytes = 276;

// Asks on the terminal; only "y" or "yes" agrees.
bool Confirm(const std::string& question) {
  std::cerr << "quorvel: " << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

void DeclareCreate(CLI::App& sub, Args& args) { DeclareFolder(sub, args); }

int RunCreate(Session& session, const Args& args) {
  // Exactly the folder named: what exists of it as the kernel resolves it,
  // and the rest made here with the names as typed, so that the library's
  // search without case never adopts a sibling spelt otherwise.
  Folder folder;
  std::vector<std::string> missing;
  uint32_t error = PlanNewFolder(args.folder, &folder, &missing);
  // In this process on every road: the folder is no volume that a server
  // holds yet (a mount here of one that a server holds is refused), and a
  // server that maps drives otherwise would make the volume elsewhere.
  const Device device = Device::inProcess();
  if (error != 0) return ReportError(session, args.folder, error);

  // Creating a volume again would empty its attribute store and lose every
  // recorded extra bit, so a folder whose store holds records is left alone.
  // An ordinary folder becomes a volume; only one with a store is mounted,
  // since a mount of any other would make it a volume already.
  if (missing.empty() && FindStoreFile(folder.linuxPath) == 0) {
    Result<Volume> existing = device.mount(folder.host);
    error = ErrorNumber(existing.error());
    if (error == ERROR_SHARING_VIOLATION) {
      return ReportError(session, args.folder, error,
                         Problem("this folder is a volume already, and in use: the device "
                                 "server or a program has it mounted",
                                 "nothing was changed"));
    }
    Result<Entry> store = existing ? existing->query("$XATTR") : existing.error();
    if (store && store->size() > kEmptyStoreBytes) {
      return ReportError(session, args.folder, ERROR_ALREADY_EXISTS,
                         "this folder is a volume already, and creating it again would erase "
                         "its extra attribute bits");
    }
  }

  error = MakeMissingFolders(folder, missing);
  if (error == 0) error = ErrorNumber(device.createVolume(folder.host));
  if (error != 0) return ReportError(session, args.folder, error);
  if (session.json) {
    PrintJson({{"folder", folder.linuxPath}, {"host", folder.host}, {"created", true}});
  } else {
    std::printf("created volume %s\n", folder.linuxPath.c_str());
  }
  return kExitOk;
}

void DeclareDestroy(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_flag("-y,--yes", args.yes,
               "do not ask for confirmation (without a terminal, destroy needs it)");
}

int RunDestroy(Session& session, const Args& args) {
  // Nobody is there to answer, and nobody said yes: nothing is removed.
  bool ask = !args.yes;
  if (ask && isatty(STDIN_FILENO) != 1) {
    ReportFailure(session, args.folder, "NOT_CONFIRMED",
                  "destroy asks before removing anything, and stdin is not a terminal; "
                  "nothing removed",
                  "add --yes to destroy without asking");
    return kExitUsage;
  }
  // Removal stops at a store that is in use, but only after the files listed
  // before it are gone; so a volume that anyone else has mounted is refused
  // before anything is removed.
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  Result<VolumeFigures> figures = volume.figures();
  if (figures && figures->mounts > 1) {
    return ReportError(session, args.folder, ERROR_SHARING_VIOLATION,
                       "the device server has this volume mounted " +
                           std::to_string(figures->mounts - 1) +
                           " more time(s); unmount it there first");
  }
  Folder folder{volume.linuxPath(), volume.host()};
  volume.close();

  if (ask && !Confirm("destroy " + folder.linuxPath + " and every file in it?")) {
    return ReportFailure(session, args.folder, "NOT_CONFIRMED", "not confirmed; nothing removed");
  }

  uint32_t error;
  {
    Progress progress("destroying " + folder.linuxPath, 0);
    error = ErrorNumber(session.device.destroyVolume(folder.host));
  }
  if (error != 0) return ReportError(session, args.folder, error);
  if (session.json) {
    PrintJson({{"folder", folder.linuxPath}, {"host", folder.host}, {"destroyed", true}});
  } else {
    std::printf("destroyed volume %s\n", folder.linuxPath.c_str());
  }
  return kExitOk;
}

void DeclareInfo(CLI::App& sub, Args& args) { DeclareFolder(sub, args); }

int RunInfo(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  Result<VolumeFigures> figures = volume.figures();
  if (!figures) return ReportError(session, args.folder, ErrorNumber(figures.error()));
  const VolumeFigures& info = *figures;
  const RecycleSpace recycle = MeasureRecycle(volume, info.deletedKb);
  if (session.json) {
    PrintJson({{"folder", volume.linuxPath()},
               {"root", info.root},
               {"readOnly", info.readOnly},
               {"version", info.version},
               {"refCount", info.mounts},
               {"totalKb", info.totalKb},
               {"freeKb", info.freeKb},
               {"deletedKb", info.deletedKb},
               {"deletedBytes", recycle.bytes},
               {"deletedFiles", recycle.files}});
  } else {
    // The volume by its Linux path; the host path it has for the
    // operations is in the JSON document ("root").
    constexpr uint64_t kKiB = 1024;
    std::printf("folder         %s\n", volume.linuxPath().c_str());
    std::printf("access         %s\n", info.readOnly ? "read-only" : "read-write");
    std::printf("mounts         %u\n", info.mounts);
    std::printf("drive size     %s\n", HumanSize(info.totalKb * kKiB).c_str());
    std::printf("free space     %s\n", HumanSize(info.freeKb * kKiB).c_str());
    std::printf("recycle space  %s\n", RecycleSpaceText(recycle).c_str());
  }
  return kExitOk;
}

void DeclareCheck(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_flag("--repair", args.repair,
               "give every record out of use (cut off from the tree, as a crash leaves one) "
               "back to the free list, with the volume mounted nowhere else; then check again");
}

namespace {

// Why a repair did not start, where the error alone would not tell.
Advice RepairAdvice(uint32_t error) {
  if (error == ERROR_SHARING_VIOLATION) {
    return Problem("the volume is mounted elsewhere: the device server, a file system mount "
                   "or a program has it",
                   "unmount it there (or stop that server), then repair again; nothing was "
                   "changed");
  }
  if (error == ERROR_WRITE_PROTECT) {
    return Problem("the store cannot be written", "nothing was changed");
  }
  return {};
}

nlohmann::json FreedJson(const StoreReport& report) {
  nlohmann::json freed = nlohmann::json::array();
  for (const StoreReport::Freed& f : report.freed) {
    freed.push_back({{"record", f.record}, {"name", f.name}, {"value", f.value}});
  }
  return freed;
}

}  // namespace

// The checker reads the store file itself, read only, in this process; it
// needs no mount and no device. A repair mounts the volume in this process,
// so that nobody else holds it while records are freed.
int RunCheck(Session& session, const Args& args) {
  Folder folder;
  uint32_t error = ResolveFolder(args.folder, &folder);
  bool volume = error == 0 && FindStoreFile(folder.linuxPath) == 0;
  StoreReport report;
  if (volume) {
    error = ErrorNumber(args.repair ? repairStore(folder.host, report)
                                    : checkStore(folder.host, report));
  }
  // The exit status of a check is the store's status: 0 clean, 1 damaged,
  // 3 unreadable (also a folder that holds no store); 2 stays a usage error.
  // A repair that could not start, or stopped on a write, is a failed
  // operation (1) unless the store could not be read.
  const int unreadable = kExitUnreadable;
  const Advice advice = args.repair ? RepairAdvice(error) : Advice{};
  const bool unread = report.status == StoreStatus::unreadable && advice.empty();
  if (error == 0 && !volume && !session.json) {
    return ReportNotAVolume(session, args.folder, unreadable);
  }
  if (error != 0 && !session.json && report.status == StoreStatus::unreadable) {
    ReportError(session, args.folder, error, advice);
    return unread ? unreadable : kExitFailed;
  }

  static constexpr const char* kStatus[] = {"clean", "damaged", "unreadable"};
  const int verdict = !volume ? static_cast<int>(StoreStatus::unreadable)
                              : static_cast<int>(report.status);
  if (session.json) {
    nlohmann::json findings = nlohmann::json::array();
    for (const StoreReport::Finding& f : report.findings) {
      findings.push_back({{"record", f.record}, {"warning", f.warning}, {"text", f.text}});
    }
    nlohmann::json document = {{"folder", folder.linuxPath.empty() ? args.folder
                                                                   : folder.linuxPath},
                               {"status", kStatus[verdict]},
                               {"records", report.records},
                               {"treeRecords", report.treeRecords},
                               {"freeRecords", report.freeRecords},
                               {"unusedRecords", report.unusedRecords},
                               {"partialRecord", report.partialRecord},
                               {"findings", findings}};
    if (args.repair) {
      document["freed"] = FreedJson(report);
      document["refused"] = report.refused;
    }
    if (error != 0) {
      document["error"] = ErrorJson(session, args.folder, error, advice);
    } else if (!volume) {
      document["error"] = NotAVolumeJson(session, args.folder);
    }
    PrintJson(document);
  } else {
    std::fputs(report.text.c_str(), stdout);
    if (error != 0) ReportError(session, args.folder, error, advice);
  }
  if (error != 0) return unread ? unreadable : kExitFailed;
  return verdict == static_cast<int>(StoreStatus::unreadable) ? kExitUnreadable : verdict;
}

}  // namespace quorvel::cli
