#pragma once
// The UTC days a call runs across. A call that dates what it writes by the
// real clock and runs across midnight UTC dates it the day it started or the
// next: a test takes the day before the call and accepts either.
#include <ctime>
#include <string>
#include <string_view>

namespace quillmere::test {

class UtcDays {
 public:
  UtcDays() : first_(today()) {}
  // Whether `day` ("YYYY-MM-DD") is the day this began on or the day it is now.
  bool hold(std::string_view day) const { return day == first_ || day == today(); }

  static std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }

 private:
  std::string first_;
};

}  // namespace quillmere::test
