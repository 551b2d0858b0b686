// props: the property sets of a file (title, author, dates, counts...) as text or JSON.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "json_text.h"
#include "name_order.h"
#include "name_view.h"
#include "names.h"
#include "property-sets/property_set.h"

namespace stgtool {
namespace {

std::string Hex(const std::uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Text for one output line: control characters written \xHH, so that a value holding a
// line break or an escape sequence stays on its line and leaves the terminal alone.
std::string OneLine(std::string_view text) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a tab becomes \x09.
  std::string out;
  char esc[8];
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string NotDecoded(propset::Status s) {
  return std::string("<not decoded: ") + propset::StatusText(s) + ">";
}

// One bad status in the set, a section, its dictionary or a property's value is enough for false.
// Show uses this to decide whether to report damage after printing.
bool IsWhole(const propset::PropertySet& set) {
  if (set.status != propset::Status::kOk) return false;
  for (const propset::Section& s : set.sections) {
    if (s.status != propset::Status::kOk || s.dictionary_status != propset::Status::kOk)
      return false;
    for (const propset::Property& p : s.properties)
      if (p.value.status != propset::Status::kOk) return false;
  }
  return true;
}

// The decoded value as JSON: numbers, strings, booleans, arrays for vectors; null when it
// did not decode or has no value (the raw bytes still show what is stored).
std::string JsonValue(const propset::Value& v) {
  using propset::Kind;
  // Tested before the kind, since the other fields mean something only when decoding succeeded.
  if (v.status != propset::Status::kOk) return "null";
  switch (v.kind) {
    case Kind::kEmpty:
    case Kind::kUnknown:
      return "null";
    case Kind::kSigned:
      return std::to_string(v.integer);
    case Kind::kUnsigned:
    case Kind::kError:
      return std::to_string(v.unsigned_integer);
    case Kind::kReal:
    case Kind::kCurrency: {
      // JSON has no form for nan or infinity. Finite numbers consist of digits, a sign, a point
      // and perhaps an exponent's e, so an n or i marks the others.
      std::string text = propset::ValueText(v);
      return text.find_first_of("ni") == std::string::npos ? text : "null";  // nan, inf
    }
    case Kind::kBool:
      return v.integer ? "true" : "false";
    case Kind::kBytes:
      return "\"" + Hex(v.bytes.data(), v.bytes.size()) + "\"";
    case Kind::kThumbnail: {
      char numbers[120];
      // The buffer has room for the longest numbers: the fixed text and three values of 20
      // characters take 110 bytes with the final zero.
      std::snprintf(numbers, sizeof numbers,
                    ", \"format_tag\": %" PRId64 ", \"clipboard_format\": %" PRIu64
                    ", \"size\": %zu}",
                    v.integer, v.unsigned_integer, v.bytes.size());
      return "{\"format\": " + JsonString(propset::ValueText(v)) + numbers;
    }
    case Kind::kVector: {
      // A VARIANT's elements each carry their own type.
      const bool variants = propset::TypeName(v.type) == "VECTOR|VARIANT";
      // The elements go through JsonValue again, so one that did not decode becomes null in its
      // place and the others keep their index. A length over 1 means that something follows the
      // opening bracket, so a comma is due.
      std::string out = "[";
      for (const propset::Value& e : v.elements) {
        if (out.size() > 1) out += ", ";
        if (variants)
          out +=
              "{\"type\": \"" + propset::TypeName(e.type) + "\", \"value\": " + JsonValue(e) + "}";
        else
          out += JsonValue(e);
      }
      return out + "]";
    }
    case Kind::kDate:
    case Kind::kText:
    case Kind::kTime:
    case Kind::kDuration:
    case Kind::kClsid:
      // JSON has no types for these, so they are given as strings in the same wording as the text
      // output.
      return JsonString(propset::ValueText(v));
  }
  return "null";
}

// One run of the command. Run opens the file and finds what PATH names; Walk goes through a
// storage and hands candidate streams to Show, which reads a set and passes it to PrintText or
// PrintJson. The members carry the state between these calls and are not reset, so an object
// serves for a single Run.
class Props {
 public:
  explicit Props(const Args& args) : file_(args.positional[0]), json_(args.Has("--json")) {}

  // The path is taken by value because ResolvePath rewrites its names; its texts keep what the
  // user typed, for messages.
  int Run(PathArg path) {
    Ref<IStorage> root;
    HRESULT hr = OpenRoot(file_, false, &root);
    if (FAILED(hr)) return Fail(file_, hr);
    int status = kExitOk;
    if (!ResolvePath("props", root.get(), ChooseNameView(root.get()), &path, &status))
      return status;
    Stat root_stat;
    hr = root->Stat(&root_stat, STATFLAG_NONAME);
    if (FAILED(hr)) return Fail(file_, hr);
    // Has to be settled before the first Show, which passes the flavor to ReadPropertySet.
    if (propset::IsInstallerClass(root_stat.clsid)) flavor_ = propset::Flavor::kInstaller;

    // PATH is a storage to walk, or a stream that must hold a property set.
    Ref<IStorage> storage;
    Ref<IStorage> parent;
    std::size_t failed = 0;
    hr = OpenStoragePath(root.get(), path.names, false, &storage, false, &failed);
    // This error at the last name is taken to mean that a stream stands there, so the storage
    // above it is opened instead. For A/B/S with S a stream, failed is 2 of 3 names, and A/B
    // becomes the parent. The same error at an earlier name stays a failure.
    if (hr == STG_E_INVALIDFUNCTION && failed + 1 == path.names.size()) {
      std::vector<std::u16string> parent_path(path.names.begin(), path.names.end() - 1);
      hr = OpenStoragePath(root.get(), parent_path, false, &parent, false, &failed);
    }
    if (FAILED(hr)) return FailPath("props", file_, hr, path, failed);

    // Nothing is printed to standard output before this point, so a path that cannot be opened
    // leaves no half document. From here on there is no early return: a stream that fails is left
    // out and the closing brackets still follow.
    if (json_) std::printf("{\"sets\": [");
    if (storage) {
      std::vector<std::u16string> walked = path.names;
      Walk(storage.get(), &walked);
    } else {
      Show(parent.get(), path.names, path.text);
    }
    // With no set printed the result is {"sets": []} on one line.
    if (json_) std::printf("%s]}\n", first_ ? "" : "\n");
    return failed_ ? kExitFailure : kExitOk;
  }

 private:
  // Every property-set stream in `storage` and below it, in the order ls shows.
  void Walk(IStorage* storage, std::vector<std::u16string>* path) {
    std::vector<Stat> elements;
    HRESULT hr = ListElements(storage, &elements);
    // A storage that cannot be listed is reported and marked as failed, but the walk goes on with
    // its siblings.
    if (FAILED(hr)) {
      Fail(file_, hr, JoinPath(*path));
      failed_ = true;
      return;
    }
    for (const Stat* element : InNameOrder(elements)) {
      const Stat& e = *element;
      // One vector serves the whole recursion as a stack: the push here is matched by the pop at
      // the end of the round, so each call leaves the path as it found it. A new early exit from
      // the loop body would have to pop as well.
      path->push_back(e.Name());
      if (e.type == STGTY_STORAGE) {
        Ref<IStorage> child;
        hr = storage->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, child.Out());
        if (FAILED(hr)) {
          Fail(file_, hr, JoinPath(*path));
          failed_ = true;
        } else {
          Walk(child.get(), path);
        }
      } else if (e.type == STGTY_STREAM && !path->back().empty() && path->back()[0] == u'\x05') {
        // A leading U+0005 is the convention for names of property-set streams. The empty last
        // argument tells Show that the user did not name this stream.
        Show(storage, *path, "");
      }
      path->pop_back();
    }
  }

  // Reads and prints the set in stream `path` (the last name, in `parent`). A stream met on
  // the walk that holds no property set is passed over; one the user named (`given`, as
  // written) is a failure.
  void Show(IStorage* parent, const std::vector<std::u16string>& path, const std::string& given) {
    const std::string shown = given.empty() ? JoinPath(path) : given;
    Ref<IStream> stream;
    // Opened through its parent by the stored name; an open that fails skips the read and is
    // reported below with the same code.
    HRESULT hr = parent->OpenStream(path.back().c_str(), nullptr, kReadChild, 0, stream.Out());
    propset::PropertySet set;
    std::vector<std::uint8_t> bytes;
    if (SUCCEEDED(hr)) hr = propset::ReadPropertySet(stream.get(), flavor_, &set, &bytes);
    if (FAILED(hr)) {
      Fail(file_, hr, shown);
      failed_ = true;
      return;
    }
    // Other data may sit under a name that starts with U+0005, so on a walk this is no error and
    // does not change the exit status.
    if (set.status == propset::Status::kNotPropertySet) {
      if (!given.empty()) {
        FailWith(file_, Quoted(shown) + " is not a property set");
        failed_ = true;
      }
      return;
    }
    if (json_)
      PrintJson(path, set, bytes);
    else
      PrintText(path, set);
    // Damage is reported only after the parts that did decode have been printed, and makes the
    // command fail even though there was output.
    if (!IsWhole(set)) {
      // After the output, so that the line follows what it is about on a terminal.
      std::fflush(stdout);
      FailWith(file_, Quoted(shown) + " is a damaged property set; what is whole is shown");
      failed_ = true;
    }
  }

  void PrintText(const std::vector<std::u16string>& path, const propset::PropertySet& set) {
    std::string where = JoinPath(path);
    // No return here: sections that were read are still printed below the bad status.
    if (set.status != propset::Status::kOk)
      std::printf("%s: %s\n", where.c_str(), NotDecoded(set.status).c_str());
    for (const propset::Section& s : set.sections) {
      std::string name = propset::SetName(s.fmtid);
      // A set without a known name is shown by its format identifier.
      if (name.empty()) name = propset::GuidText(s.fmtid);
      if (s.status != propset::Status::kOk) name += " " + NotDecoded(s.status);
      std::printf("%s: %s\n", where.c_str(), name.c_str());
      if (s.dictionary_status != propset::Status::kOk)
        std::printf("  dictionary: %s\n", NotDecoded(s.dictionary_status).c_str());
      for (const propset::Property& p : s.properties) {
        // A property that did not decode keeps its line, with the reason in place of the value.
        std::string value = p.value.status == propset::Status::kOk
                                ? OneLine(propset::ValueText(p.value))
                                : NotDecoded(p.value.status);
        std::printf("  %s: %s\n", OneLine(propset::PropertyLabel(p)).c_str(), value.c_str());
      }
    }
  }

  void PrintJson(const std::vector<std::u16string>& path, const propset::PropertySet& set,
                 const std::vector<std::uint8_t>& bytes) {
    // The separator comes before each set rather than after it, since a walk cannot tell whether
    // another set will follow.
    std::string out = first_ ? "\n" : ",\n";
    first_ = false;
    out += "{\"path\": [";
    // The names are given as an array, unescaped by the path rules, so a name that holds '/' stays
    // one entry.
    for (size_t i = 0; i < path.size(); ++i) out += (i ? ", " : "") + JsonString(path[i]);
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "], \"status\": \"%s\", \"version\": %u, \"system_id\": %" PRIu32
                  ", \"clsid\": \"%s\", \"sections\": [",
                  propset::StatusName(set.status), unsigned{set.version}, set.system_id,
                  ClsidText(set.clsid).c_str());
    out += numbers;
    for (size_t k = 0; k < set.sections.size(); ++k) {
      const propset::Section& s = set.sections[k];
      out += k ? ",\n  " : "\n  ";
      out += "{\"fmtid\": \"" + propset::GuidText(s.fmtid) +
             "\", \"name\": " + JsonString(propset::SetName(s.fmtid)) + ", \"status\": \"" +
             propset::StatusName(s.status) + "\", \"code_page\": " + std::to_string(s.code_page) +
             ", \"locale\": " + (s.locale ? std::to_string(*s.locale) : "null") +
             ", \"dictionary_status\": \"" + propset::StatusName(s.dictionary_status) +
             "\", \"dictionary\": {";
      bool first_name = true;
      // JSON object keys must be strings, so the numeric ids are quoted.
      for (const auto& [id, name] : s.dictionary) {
        out += (first_name ? "\"" : ", \"") + std::to_string(id) + "\": " + JsonString(name);
        first_name = false;
      }
      out += "}, \"properties\": [";
      for (size_t i = 0; i < s.properties.size(); ++i) {
        const propset::Property& p = s.properties[i];
        // A damaged property may claim bytes past the end of the stream, so its range is cut to
        // what was read: offset 90 and size 20 in 100 bytes give 10. An offset past the end gives
        // 0, and the pointer below then stays at the start of the buffer.
        size_t size =
            p.offset <= bytes.size() ? std::min<size_t>(p.size, bytes.size() - p.offset) : 0;
        out += i ? ",\n    " : "\n    ";
        out += "{\"id\": " + std::to_string(p.id) + ", \"name\": " + JsonString(p.name) +
               ", \"type\": \"" + propset::TypeName(p.value.type) + "\", \"status\": \"" +
               propset::StatusName(p.value.status) + "\", \"value\": " + JsonValue(p.value) +
               ", \"raw\": \"" + Hex(bytes.data() + (size ? p.offset : 0), size) + "\"}";
      }
      out += "]}";
    }
    out += "]}";
    // The set is built as one string and written in one go, so its text is complete before any of
    // it appears.
    std::fputs(out.c_str(), stdout);
  }

  std::string file_;
  bool json_;
  propset::Flavor flavor_ = propset::Flavor::kDocument;
  // True until PrintJson has written a set; it selects the separator and the closing line break.
  bool first_ = true;
  // Set by any failure after the path was opened, and turned into the exit status at the end of
  // Run.
  bool failed_ = false;
};

}  // namespace

// The caller must have made sure of one positional argument, the file, which Props reads
// unchecked. Without a second one the path is empty and the whole file is walked. The path is
// parsed first, so a malformed one is refused before the file is opened.
int RunProps(const Args& args) {
  PathArg path;
  int status = kExitOk;
  if (!ParsePathArgument("props", args.positional.size() > 1 ? args.positional[1] : "", &path,
                         &status))
    return status;
  return Props(args).Run(path);
}

}  // namespace stgtool
