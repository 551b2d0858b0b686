// info and check: the file's layout and its consistency, from the raw bytes.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "compound-file/inspect.h"

namespace stgtool {

int RunInfo(const Args& args) {
  const std::string& file = args.positional[0];
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  StgFileInfo i;
  HRESULT hr = StgReadFileInfo(name.c_str(), &i);
  if (FAILED(hr)) return Fail(file, hr);
  // The arguments are matched to the labels by position alone, so a new line needs its argument at
  // the same place in the list. The braces in unsigned{...} make the compiler refuse a version
  // field too wide for %u.
  std::printf(
      "version: %u (minor 0x%04X)\n"
      "sector size: %" PRIu32
      "\n"
      "mini sector size: %" PRIu32
      "\n"
      "file size: %" PRIu64
      "\n"
      "sectors: %" PRIu32
      "\n"
      "FAT sectors: %" PRIu32
      "\n"
      "DIFAT sectors: %" PRIu32
      "\n"
      "mini FAT sectors: %" PRIu32
      "\n"
      "directory sectors: %" PRIu32
      "\n"
      "directory entries: %" PRIu32
      "\n"
      "storages: %" PRIu32
      "\n"
      "streams: %" PRIu32
      "\n"
      "other elements: %" PRIu32
      "\n"
      "free sectors: %" PRIu32
      "\n"
      "mini stream size: %" PRIu64
      "\n"
      "commit counter: %" PRIu32 "\n",
      unsigned{i.major_version}, unsigned{i.minor_version}, i.sector_size, i.mini_sector_size,
      i.file_size, i.sector_count, i.fat_sectors, i.difat_sectors, i.mini_fat_sectors,
      i.directory_sectors, i.directory_entries, i.storages, i.streams, i.other_elements,
      i.free_sectors, i.mini_stream_size, i.commit_counter);
  return kExitOk;
}

int RunCheck(const Args& args) {
  const std::string& file = args.positional[0];
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  StgCheckReport report;
  HRESULT hr = StgCheckFile(name.c_str(), &report);
  // The findings are printed before hr is looked at, so whatever the report holds is shown even
  // when the check itself failed; the failure is then reported without the summary line.
  for (const StgCheckFinding& f : report.findings)
    std::printf("%s: %s\n", f.severity == StgCheckSeverity::kFault ? "fault" : "warning",
                f.message.c_str());
  if (FAILED(hr)) return Fail(file, hr);
  size_t faults = 0;
  for (const StgCheckFinding& f : report.findings)
    if (f.severity == StgCheckSeverity::kFault) ++faults;
  // Everything that is not a fault counts as a warning: three findings with one fault give "1
  // fault, 2 warnings".
  size_t warnings = report.findings.size() - faults;
  std::printf("%zu fault%s, %zu warning%s\n", faults, faults == 1 ? "" : "s", warnings,
              warnings == 1 ? "" : "s");
  // Warnings alone leave the exit status at success; one fault is enough for FailWith, whose
  // message carries the count again.
  if (faults == 0) return kExitOk;
  return FailWith(file, std::to_string(faults) + (faults == 1 ? " fault" : " faults") + " found");
}

}  // namespace stgtool
