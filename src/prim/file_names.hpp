// Every file a run uses, by the name the host knows it by: one table, so that a name is written
// once. All are bare upper-case names in the host's directory; the index alone has its path from
// PARMS.ZQ. A draft is written beside the file it stands for and renamed over it.
#pragma once

#include <array>

#include "prim/text.hpp"

namespace twinex::file_name {

inline const Text kParameters("PARMS.ZQ");
inline const Text kCheckpoint("LAST.DUP");
inline const Text kCheckpointDraft("LAST.$$$");
inline const Text kTypeList("NOTYPE.DUP");
inline const Text kExemptionList("NOTA.DUP");
inline const Text kNoHoldList("NOHOLD.DUP");
inline constexpr int kHistoryFiles = 5;
// [0] is TWINEX.D1, the oldest; [4] is TWINEX.D5, the newest and the only one appended to.
inline const std::array<Text, kHistoryFiles> kHistory = {
    Text("TWINEX.D1"), Text("TWINEX.D2"), Text("TWINEX.D3"), Text("TWINEX.D4"), Text("TWINEX.D5")};
inline const Text kHistoryDraft("TWINEX.$$H");
inline const Text kReport("TWINEX.OUT");
inline const Text kReportDraft("TWINEX.$$$");
inline const Text kJournal("TWINEX.JNL");
inline const Text kJournalDraft("TWINEX.JN$");
inline const Text kErrorLog("ERROR.LOG");
// Two runs in one directory take turns at this file's lock (flock), which a host's own scripts may
// take too; it stays, empty, between runs.
inline const Text kLock("TWINEX.LCK");

}  // namespace twinex::file_name
