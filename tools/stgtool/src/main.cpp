// stgtool: list, read, check, write and compact compound files from the command line.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "platform/heap_pages.h"
#include "stop.h"

namespace stgtool {
namespace {

// One row of the command table. Run uses it for everything it does before the command starts:
// finding it, parsing its options, showing its help and checking the number of arguments. The rows
// are filled by position, so a new field has to be added to each row at the same place.
struct Command {
  const char* name;
  // Printed right after "stgtool " in the list of commands and in the command's own help, so it
  // begins with the command's name and has no line break at its end.
  const char* synopsis;
  // Ends with a line break of its own: the help format adds one more, which makes the blank line
  // before the text on paths.
  const char* help;
  // The options ParseArgs is given for this command. A trailing '=' marks one that takes a value:
  // hexdump lists "-n=" and then looks for "-n" in args.values.
  std::vector<std::string> flags;
  // The commands index args.positional without looking at its size, so this must cover every
  // argument a command reads unconditionally. hexdump reads positional[0] and positional[1], hence
  // its 2.
  size_t min_args;
  // Above min_args where trailing arguments are optional: put takes 2 or 3, the third being SRC.
  // The command itself has to test whether the optional one is there.
  size_t max_args;
  // Called once the options and the argument count have passed. What it returns becomes the exit
  // status, unless writing the output fails afterwards.
  int (*run)(const Args&);
};

// Shared by the tool's help and the help of each command, so the two cannot come to differ.
// Backslashes are doubled for the C++ literal: "\\xHH" here is shown as \xHH. It is printed
// through %s, so a '%' added here would need no escaping.
constexpr const char kPathsHelp[] =
    "Paths inside a file separate names with '/'; \"\" or \"/\" is the root. In paths and in\n"
    "output, characters below 0x20 and '\\' and '/' inside a name are written \\xHH, a lone\n"
    "surrogate \\uHHHH, and the empty name \\x00, so that every name round-trips. Names\n"
    "ignore case. A name has at most 31 characters (UTF-16 code units); a new name may not\n"
    "hold '\\', '/', ':' or '!', though names other programs wrote with them are used as\n"
    "they are. In an installer package (.msi, .msp, .mst), an existing element may also be\n"
    "named by its decoded name, as ls shows it (\"!Property\"); a new name is stored as\n"
    "given, and export and import use the stored names.\n";

// The table is built at the first call and stays until the process ends, so references to its rows
// remain valid. Being local to the function, it is not built before main, and running out of
// memory while filling it meets the handler Main has installed. The order of the rows is the order
// in which the help lists the commands.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"ls",
       "ls [-lhpU] [--msi-names | --raw-names] FILE [PATH]",
       "Lists the elements directly in the storage PATH (the root by default), one per line,\n"
       "in alphabetical order of their upper-cased names (the file's own case rule).\n"
       "  -l  long form: kind, size, modified time (UTC), CLSID, name\n"
       "  -h  with -l: sizes in K, M, G (powers of 1024), as 1.5K or 12M\n"
       "  -p  storages end in '/'\n"
       "  -U  the order the file keeps them in, unsorted\n"
       "  --msi-names  installer stream names decoded, as msitools shows them: '!Property'\n"
       "               for the stream of the Property table ('!' marks a table), 'Binary.logo';\n"
       "               the default when the root's class is an installer package's. A decoded\n"
       "               name that is also another element's name is shown as stored, so that\n"
       "               every name shown reaches one element\n"
       "  --raw-names  the names as stored\n",
       {"-l", "-h", "-p", "-U", "--msi-names", "--raw-names"},
       1,
       2,
       RunLs},
      {"tree",
       "tree [-U] [--msi-names | --raw-names] [--json [--sha256]] FILE",
       "Shows the whole hierarchy, indented; storages end in '/'. Each storage's elements\n"
       "come in alphabetical order of their upper-cased names, as ls shows them.\n"
       "  -U           the order the file keeps them in, unsorted (--json always uses it)\n"
       "  --msi-names  installer stream names decoded, as ls shows them (the default for\n"
       "               installer packages)\n"
       "  --raw-names  the names as stored\n"
       "  --json       one JSON document: {\"version\", \"sector_size\", \"elements\":\n"
       "               [{\"path\", \"kind\", \"size\", \"clsid\", \"state_bits\", \"ctime\",\n"
       "               \"mtime\"}, ...]}; \"path\" holds the stored names, and with installer\n"
       "               names \"msi_path\" beside it holds the names ls shows\n"
       "  --sha256     with --json: add the SHA-256 of every stream's content\n",
       {"--json", "--sha256", "-U", "--msi-names", "--raw-names"},
       1,
       1,
       RunTree},
      {"cat",
       "cat [--force] FILE PATH",
       "Writes the bytes of the stream PATH to standard output. To a terminal, binary content\n"
       "(control characters other than line breaks and tabs) is refused: see it with hexdump.\n"
       "  --force  write it to the terminal all the same\n",
       {"--force"},
       2,
       2,
       RunCat},
      {"hexdump",
       "hexdump [-n COUNT] [-s OFFSET] FILE PATH",
       "Shows the bytes of the stream PATH as lines of the offset, 16 bytes in hex and the\n"
       "printable ones as text ('.' for the others), as 'hexdump -C' does: a line equal to\n"
       "the one before is shown as one '*', and the last line is the offset of the end.\n"
       "  -n COUNT   at most COUNT bytes\n"
       "  -s OFFSET  start at byte OFFSET of the stream\n"
       "COUNT and OFFSET are decimal, or hexadecimal after 0x.\n",
       {"-n=", "-s="},
       2,
       2,
       RunHexdump},
      {"props",
       "props [--json] FILE [PATH]",
       "Shows the property sets of FILE: a document's title, author, dates, counts and the\n"
       "like. PATH is one property-set stream, or a storage whose property-set streams (those\n"
       "whose names start with \\x05) are shown, below it too; the whole file by default.\n"
       "Each line is 'name: value', under a line that names the stream and the set; strings\n"
       "come in UTF-8, times in ISO 8601 (UTC), durations as PT1H30M. A property that cannot\n"
       "be decoded shows '<not decoded: why>', and the exit status is then 1.\n"
       "  --json  one JSON document: {\"sets\": [{\"path\", \"status\", \"sections\": "
       "[{\"fmtid\",\n"
       "          \"name\", \"code_page\", \"locale\", \"dictionary\", \"properties\": [{\"id\",\n"
       "          \"name\", \"type\", \"status\", \"value\", \"raw\"}]}]}]}; raw is the value as\n"
       "          stored, in hex\n",
       {"--json"},
       1,
       2,
       RunProps},
      {"info",
       "info FILE",
       "Shows the file's layout: version, sector size, sector counts, elements, free sectors,\n"
       "and the commit counter (it moves on with every committed change).\n",
       {},
       1,
       1,
       RunInfo},
      {"check",
       "check FILE",
       "Checks every structure of the file and prints what it finds. Exit status 0 when there\n"
       "is no fault (warnings about harmless deviations allowed), 1 when there is one.\n",
       {},
       1,
       1,
       RunCheck},
      {"new",
       "new [--force] [--version N] FILE",
       "Creates an empty compound file. Fails when FILE exists, unless --force.\n"
       "  --force      replace FILE when it exists\n"
       "  --version N  the file's version: 3 (the default; 512-byte sectors, at most\n"
       "               2 GiB) or 4 (4096-byte sectors, streams of more than 4 GiB)\n",
       {"--force", "--version="},
       1,
       1,
       RunNew},
      {"put",
       "put [-p] [--wait SECONDS] [--quiet] FILE PATH [SRC]",
       "Writes the stream PATH from the file SRC (standard input when SRC is absent or '-'),\n"
       "creating it or replacing its content. A replaced stream keeps its name as stored, its\n"
       "class, state bits and creation time; one whose chain is damaged is made anew with\n"
       "them, the sectors of its old chain left as they are. A storage is never replaced. The\n"
       "whole put is one change: the old content stays until the new one is complete, and\n"
       "whatever stops it first (a signal, a source that cannot be read, a full disk, a stream\n"
       "too large for the file) leaves the file as it was.\n"
       "  -p              create missing storages on the way\n"
       "  --wait SECONDS  wait that long for another program writing the file to finish\n"
       "  --quiet         no progress line\n",
       {"-p", "--wait=", "--quiet"},
       2,
       3,
       RunPut},
      {"mkdir",
       "mkdir [-p] [--wait SECONDS] FILE PATH",
       "Creates the storage PATH, all or nothing.\n"
       "  -p              create missing storages on the way; no error when PATH is a storage\n"
       "                  already\n"
       "  --wait SECONDS  wait that long for another program writing the file to finish\n",
       {"-p", "--wait="},
       2,
       2,
       RunMkdir},
      {"rm",
       "rm [-r] [--wait SECONDS] FILE PATH",
       "Destroys the element PATH, all or nothing.\n"
       "  -r              required for a storage: it goes with everything in it\n"
       "  --wait SECONDS  wait that long for another program writing the file to finish\n",
       {"-r", "--wait="},
       2,
       2,
       RunRm},
      {"mv",
       "mv [--wait SECONDS] FILE PATH NEWNAME",
       "Renames the element PATH within its storage to NEWNAME (one escaped name).\n"
       "  --wait SECONDS  wait that long for another program writing the file to finish\n",
       {"--wait="},
       3,
       3,
       RunMv},
      {"clsid",
       "clsid [--wait SECONDS] FILE PATH [CLSID]",
       "Shows the class (CLSID) of the element PATH (\"/\" for the root), or sets it to CLSID,\n"
       "written 00020906-0000-0000-C000-000000000046 (braces allowed).\n"
       "  --wait SECONDS  wait that long for another program writing the file to finish\n",
       {"--wait="},
       2,
       3,
       RunClsid},
      {"import",
       "import [--wait SECONDS] [--quiet] FILE DIR",
       "Copies the folder tree DIR into the root of FILE (created when missing): folders\n"
       "become storages, files streams; file names are read with the escapes above. The\n"
       "metadata file an export writes (DIR/.stgtool-metadata) gives back classes, state bits\n"
       "and times, and the names that came from a file. Existing streams are replaced (they\n"
       "keep their class, state bits and creation time unless the metadata gives them),\n"
       "existing storages merged. The whole folder is checked first: two entries that would\n"
       "be one element (names differing only in case or escaping), a name no element can\n"
       "have, or a folder where the file has a stream (or the reverse) stop the import before\n"
       "anything is written. Symbolic links and special files are skipped with a message. A\n"
       "new FILE is built under a temporary name beside it and appears under its own name only\n"
       "when complete; it is not made when writing it fails. Into an existing FILE the whole\n"
       "import is one change: whatever stops it (a signal, a file that cannot be read, a full\n"
       "disk, a version-3 file at its 2 GiB) leaves FILE as it was.\n"
       "  --wait SECONDS  wait that long for another program writing FILE to finish\n"
       "  --quiet         no progress line\n",
       {"--wait=", "--quiet"},
       2,
       2,
       RunImport},
      {"export",
       "export [--force] [--quiet] FILE DIR",
       "Copies every storage and stream of FILE into a new folder DIR: storages become\n"
       "folders, streams files, and DIR/.stgtool-metadata keeps what files cannot (classes,\n"
       "state bits and times of every element, the root's too), so that import gives the same\n"
       "file back. Names are escaped as above, and '.', '..' and '.stgtool-metadata' become\n"
       "\\x2E, \\x2E\\x2E and \\x2Estgtool-metadata, so nothing is written outside DIR. The "
       "folder\n"
       "is built under a temporary name beside DIR and takes its name only when complete; the\n"
       "first failure stops the export and removes what it wrote. An existing DIR must be an\n"
       "empty folder, unless --force.\n"
       "  --force  replace an existing folder DIR with its content (never through a symbolic\n"
       "           link; anything but a folder is left alone)\n"
       "  --quiet  no progress line\n",
       {"--force", "--quiet"},
       2,
       2,
       RunExport},
      {"compact",
       "compact [--wait SECONDS] [--quiet] FILE",
       "Rewrites FILE without free space: copies it into a new file in the same folder, checks\n"
       "the copy, then puts it in place of the old one in one step, holding off other writers\n"
       "from the first read to that step. Names, CLSIDs, state bits and times of every storage\n"
       "and stream are kept, and the file's version and commit counter (compacting the result\n"
       "again gives the same bytes), owner, permissions, extended attributes and access\n"
       "control lists. Until that step FILE is untouched: whatever stops compact leaves it as\n"
       "it was. A copy that would be larger is not used. A file holding elements of other\n"
       "kinds than storages and streams, or with more than one hard link, is left alone, since\n"
       "the copy would lose them or split the links.\n"
       "  --wait SECONDS  wait that long for another program writing FILE to finish\n"
       "  --quiet         no progress line\n",
       {"--wait=", "--quiet"},
       1,
       1,
       RunCompact},
  };
  return kCommands;
}

// Must agree with what the commands return: RunCheck, for example, gives success for warnings
// alone and a failure for a single fault.
constexpr const char kExitHelp[] =
    "Exit status: 0 success; 1 failure (the file could not be read or written, an element is\n"
    "missing or of the other kind, check found a fault, output could not be written); 2\n"
    "usage error (an unknown command or option, a missing or extra argument, a bad name).\n";

// Takes one synopsis from each row, so a command added to the table appears here without further
// work. The paths text ends with a line break and the format adds another, which sets the exit
// statuses apart by a blank line.
void PrintToolHelp(std::FILE* out) {
  std::fprintf(out, "Usage: stgtool COMMAND [OPTIONS] ARGS...\n\nCommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  stgtool %s\n", c.synopsis);
  std::fprintf(out,
               "\n%s\n%s"
               "'stgtool COMMAND --help' describes one command; 'stgtool --version' gives the\n"
               "version.\n",
               kPathsHelp, kExitHelp);
}

// Takes the arguments without the program's name and returns the exit status. The words that stand
// in place of a command are tried first, then the table; the first row whose name matches decides
// the result, and the loop does not go on after it.
int Run(const std::vector<std::string>& all) {
  // The tests below read all[0], so an empty list has to leave here.
  if (all.empty()) return UsageError("", "no command given");
  // Only the first word is looked at, so -h after a command keeps that command's meaning: "stgtool
  // -h" shows this help, while "stgtool ls -h" passes -h to ls.
  if (all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
    PrintToolHelp(stdout);
    return kExitOk;
  }
  // Again the first word only; "stgtool new --version 4 FILE" reaches the option of new instead.
  if (all[0] == "--version") {
    std::printf("stgtool (Structured Storage) %s\n", STG_VERSION);
    return kExitOk;
  }
  for (const Command& c : Commands()) {
    // all[0] is a std::string, so this compares the text and not pointers. The match is exact:
    // neither an abbreviation nor another case is accepted.
    if (all[0] != c.name) continue;
    Args args;
    std::string error;
    // The range starts after the command's name, so positional[0] is the first real argument, FILE
    // for each command in the table. Options are judged before anything else, so an unknown one is
    // an error even beside --help.
    if (!ParseArgs({all.begin() + 1, all.end()}, c.flags, &args, &error))
      return UsageError(c.name, error);
    // Tested before the argument count, so that "stgtool put --help" shows the help instead of
    // complaining about missing arguments.
    if (args.Has("--help")) {
      std::printf("Usage: stgtool %s\n\n%s\n%s\n%s", c.synopsis, c.help, kPathsHelp, kExitHelp);
      return kExitOk;
    }
    // Together with the next line this is the only check of the argument count between the command
    // line and the commands' unchecked indexing, so it must stay ahead of c.run.
    if (args.positional.size() < c.min_args) return UsageError(c.name, "missing arguments");
    if (args.positional.size() > c.max_args) return UsageError(c.name, "too many arguments");
    // Commands that write stop where they can stop cleanly (stop.h).
    static const std::set<std::string> kWriting = {"new",   "put",    "mkdir",  "rm",     "mv",
                                                   "clsid", "import", "export", "compact"};
    // Has to come before c.run, so that a signal arriving early in the command's work is held too.
    // The set is kept apart from the table: a new command that writes needs its name here as well
    // as a row there. Commands that only read are not in it, and a signal meets them as it would
    // any process.
    if (kWriting.count(c.name) != 0) HoldStopSignals();
    return c.run(args);
  }
  // Reached only when no row matched, as a matching row returns from inside the loop.
  return UsageError("", "unknown command " + Quoted(all[0]));
}

// Memory ran out: end at once, as a kill would, with one line. Unwinding would run a
// document's clean-up (a revert, which cuts the file back to its committed end) on state a
// change left half-done; what is on disk is the state before or after, as after any kill.
[[noreturn]] void MemoryExhausted() {
  // A constant in static storage, sent with write: building a message or going through stdio might
  // ask for memory again, just when there is none. _exit then skips destructors, atexit handlers
  // and the flush of stdout, so output still buffered is lost. The size less 1 leaves out the
  // terminating zero.
  static const char kText[] = "stgtool: memory exhausted\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(kExitFailure);
}

// The value setlocale(category, "") would look up: LC_ALL, else the category's own
// variable, else LANG (an empty one counts as unset); null when none is set.
const char* LocaleAsked(const char* category_variable) {
  // The order is the precedence. With LC_ALL unset, LC_NUMERIC empty and LANG=de_DE.UTF-8, the
  // first two are passed over and "de_DE.UTF-8" is returned. The pointer leads into the
  // environment itself, so it is to be used before anything changes that variable.
  for (const char* variable : {"LC_ALL", category_variable, "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != 0) return value;
  }
  return nullptr;
}

// Whether the environment can only ask for the C locale or for C.UTF-8, in which stgtool
// behaves exactly as in the C locale a program starts in: text is read and written as
// UTF-8 in both (platform/text.h), messages are untranslated and the decimal point is
// '.'. Not when LANGUAGE is set (it translates messages under C.UTF-8, though not under
// C) or LOCPATH is (it may hold a locale of that name with other data).
bool PlainLocale() {
  // Either variable being set to something is enough to say no, whatever its value; an empty one
  // counts as unset. The answer errs towards no, which only costs the loading of the locale.
  for (const char* variable : {"LANGUAGE", "LOCPATH"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != 0) return false;
  }
  // These are the categories Main sets, and the two lists must stay the same: a category set there
  // but not looked at here could be skipped although the user asked for another locale.
  for (const char* variable : {"LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC"}) {
    const char* asked = LocaleAsked(variable);
    // Nothing asked for this category, which counts as plain; the others still have to be looked
    // at.
    if (asked == nullptr) continue;
    const std::string_view name = asked;
    // One category asking for something else is enough. With LANG=C.UTF-8 and
    // LC_NUMERIC=de_DE.UTF-8 the first two pass, the third fails, and all the categories are then
    // loaded. The spellings are compared exactly, so an unlisted one of the same locale merely
    // takes the slower way.
    if (name != "C" && name != "POSIX" && name != "C.UTF-8" && name != "C.utf8") return false;
  }
  return true;
}

// Runs in a fixed order: the memory handler, the locale, the command, the flush of its output, and
// last the held signal. Each later step may rely on the ones before it, and the status can turn
// from success to failure after the command but not back.
int Main(int argc, char** argv) {
  // Comes first so that the allocations below, the copy of the arguments among them, are covered.
  // The handler does not return, so a failing operator new ends the process instead of throwing
  // std::bad_alloc.
  std::set_new_handler(MemoryExhausted);
  // The user's locale for what stgtool reads and writes: the encoding of text (names in
  // arguments and output go through it), the system's messages (strerror) and the decimal
  // point (--wait). Only these: under a locale kept as separate files (C.UTF-8) each
  // category is a file to open at every start, and under C.UTF-8 itself none is needed
  // (PlainLocale): loading it was a tenth of starting stgtool.
  if (!PlainLocale()) {
    // Done before Run, since the arguments are already read through the locale there. The empty
    // name makes setlocale look the value up in the environment, in the order LocaleAsked follows.
    for (int category : {LC_CTYPE, LC_MESSAGES, LC_NUMERIC}) std::setlocale(category, "");
  }
  // argv[0], the program's name, is left out, so the command is element 0 of the vector.
  int status = Run(std::vector<std::string>(argv + 1, argv + argc));
  // Output that never arrived is a failure, whatever the command thought (> /dev/full).
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // errno is copied at once, before another call can change it. Zero would name no reason, so
    // EIO is reported in its place.
    const int error = errno != 0 ? errno : EIO;
    // Only a success is turned into a failure; a command that failed already keeps its own status,
    // such as 2 for a usage error, and no second message is printed.
    if (status == kExitOk) status = FailWriteOutput(error);
  }
  // A command stopped by a signal has given its work up; now the signal ends the process,
  // so that whoever started it sees it stopped. One that finished anyway (the signal came
  // during its commit) exits as it finished.
  if (status != kExitOk) EndByStopSignal();
  return status;
}

}  // namespace
}  // namespace stgtool

// The heap is set up before Main, ahead of the allocations made there. The argument works out as
// 32 * 1048576 = 33554432, and size_t{32} makes the shift happen in the type of a size instead of
// int.
int main(int argc, char** argv) {
  // One job, then exit: the tables of a large file are cheaper in huge pages.
  BackHeapWithHugePages(std::size_t{32} << 20);
  return stgtool::Main(argc, argv);
}
