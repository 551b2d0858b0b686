// Looking at a compound file from the outside: the facts of its layout and a full
// consistency check. Both open the file read-only, read it with their own bounded reads and
// never change it; they do not use the service's handles, so they work on files that the
// service refuses and beside other openers. What they report is one committed state: when a
// writer commits while they read, they read again (a few times, then STG_E_INUSE). Memory
// stays in proportion to the file's real size, whatever its header claims.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

// The layout of one compound file. Counts of sectors are the numbers the file really uses
// (chains followed), not only what its header declares.
struct StgFileInfo {
  std::uint16_t major_version = 0;  // 3 or 4
  std::uint16_t minor_version = 0;
  std::uint32_t sector_size = 0;       // 512 or 4096
  std::uint32_t mini_sector_size = 0;  // 64
  std::uint64_t file_size = 0;         // bytes on disk
  std::uint32_t sector_count = 0;      // whole or partial sectors after the header
  std::uint32_t fat_sectors = 0;
  std::uint32_t difat_sectors = 0;
  std::uint32_t mini_fat_sectors = 0;
  std::uint32_t directory_sectors = 0;
  std::uint32_t directory_entries = 0;  // slots, used or not
  std::uint32_t storages = 0;           // reachable storages, the root not counted
  std::uint32_t streams = 0;            // reachable streams
  std::uint32_t other_elements = 0;     // reachable entries of other kinds (kept, not shown)
  std::uint32_t free_sectors = 0;       // FAT entries FREESECT among the file's sectors
  std::uint64_t mini_stream_size = 0;
  std::uint32_t commit_counter = 0;  // counts the file's commits; readers check it
};

enum class StgCheckSeverity {
  kWarning,  // unusual but harmless: the file reads correctly (e.g. an unbalanced tree)
  kFault,    // a broken rule: some content is unreadable, ambiguous or unsafe to change
};

// One thing the check found. `message` names the broken rule and where, e.g.
// "sector 12 owned twice: FAT chain of stream 'A/B' and directory chain".
struct StgCheckFinding {
  StgCheckSeverity severity = StgCheckSeverity::kFault;
  std::string message;
};

struct StgCheckReport {
  std::vector<StgCheckFinding> findings;  // in the order found
  // True when at least one finding is a fault.
  bool HasFault() const {
    for (const StgCheckFinding& f : findings)
      if (f.severity == StgCheckSeverity::kFault) return true;
    return false;
  }
};

// Fills *info with the layout of the file `name`. Fails with the status of the open
// (STG_E_FILENOTFOUND, STG_E_ACCESSDENIED...), STG_E_INVALIDHEADER when it is not a compound
// file, STG_E_READFAULT on an I/O error. A damaged file still gives S_OK with the counts of
// what could be followed; StgCheckFile says what is wrong with it.
HRESULT StgReadFileInfo(const char16_t* name, StgFileInfo* info);

// Checks every structure of the file `name` and lists what it found in *report (which it
// clears first). S_OK means the check ran, whatever it found: see report->HasFault(). The
// same failures as StgReadFileInfo mean it could not run; an invalid header is also
// listed as a fault in the report.
HRESULT StgCheckFile(const char16_t* name, StgCheckReport* report);
