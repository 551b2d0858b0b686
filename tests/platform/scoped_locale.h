// Switches the C locale for one test and puts the previous one back.
#pragma once

#include <clocale>
#include <string>

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // False when the machine does not have the locale.
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// The double-byte locale the tests use; ./dev generates it.
inline constexpr const char* kDoubleByteLocale = "zh_CN.GBK";
