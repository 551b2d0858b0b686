// TStrings: text splitting and joining, loading from a stream, the update bracket.
#include "platform/tstrings.h"

#include "platform/tstream.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, end - i));
    i = end;
    if (text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

}  // namespace

void TStrings::SetText(const std::string& text) {
  const std::vector<std::string> lines = SplitLines(text);
  TStringsUpdate update(*this);
  SetLines(lines);
}

std::string TStrings::Text() const {
  std::string text;
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    text += Get(i);
    text += "\r\n";
  }
  return text;
}

void TStrings::LoadFromStream(TStream& stream) {
  TStringsUpdate update(*this);
  const std::int32_t size = stream.Size();
  const std::int32_t position = stream.Position();
  std::string text;
  if (size > position) {
    text.resize(static_cast<std::size_t>(size - position));
    const std::int32_t done = stream.Read(text.data(), static_cast<std::int32_t>(text.size()));
    // A stream that delivers less than it announced must not leave filler in the text.
    if (done < static_cast<std::int32_t>(text.size())) {
      text.resize(done > 0 ? static_cast<std::size_t>(done) : 0);
    }
  } else {
    stream.Read(nullptr, 0);
  }
  SetText(text);
}

void TStrings::BeginUpdate() {
  if (update_count_ == 0) SetUpdateState(true);
  ++update_count_;
}

void TStrings::EndUpdate() {
  if (update_count_ == 0) return;  // an unmatched close must not reopen nor go negative
  --update_count_;
  if (update_count_ == 0) SetUpdateState(false);
}

void TStrings::SetLines(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& line : lines) Add(line);
}
