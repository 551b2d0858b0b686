// TStrings: an abstract list of text lines (byte strings), with an update bracket. A plain
// list (TStringList) serves tests; a view adapts its own widget to the same contract.
#pragma once

#include <string>
#include <vector>

class TStream;

class TStrings {
 public:
  virtual ~TStrings() = default;

  virtual int Count() const = 0;
  virtual std::string Get(int index) const = 0;
  // Appends the line unchanged (a carriage return at its end included).
  virtual void Add(const std::string& line) = 0;
  virtual void Clear() = 0;

  // The whole text: each of CR LF, a lone CR and a lone LF ends a line.
  void SetText(const std::string& text);
  // The lines joined, each followed by CR LF.
  std::string Text() const;
  // Reads Size - Position bytes with one Read into a new text and makes it the whole text;
  // when there is nothing to read, calls Read(nullptr, 0) and the list becomes empty.
  void LoadFromStream(TStream& stream);

  // Brackets nest; SetUpdateState(true) is called when the first opens and
  // SetUpdateState(false) when the last closes.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return update_count_; }

 protected:
  // Replaces all lines at once; the default clears and adds line by line.
  virtual void SetLines(const std::vector<std::string>& lines);
  virtual void SetUpdateState(bool updating) { (void)updating; }

 private:
  int update_count_ = 0;
};

// Keeps an update bracket of `strings` open for its own lifetime, so that a body that throws
// cannot leave the list updating. `strings` must outlive it.
class TStringsUpdate {
 public:
  explicit TStringsUpdate(TStrings& strings) : strings_(strings) { strings_.BeginUpdate(); }
  ~TStringsUpdate() { strings_.EndUpdate(); }
  TStringsUpdate(const TStringsUpdate&) = delete;
  TStringsUpdate& operator=(const TStringsUpdate&) = delete;

 private:
  TStrings& strings_;
};

class TStringList : public TStrings {
 public:
  int Count() const override { return static_cast<int>(lines_.size()); }
  std::string Get(int index) const override { return lines_.at(static_cast<size_t>(index)); }
  void Add(const std::string& line) override { lines_.push_back(line); }
  void Clear() override { lines_.clear(); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};
