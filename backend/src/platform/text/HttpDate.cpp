#include "platform/text/HttpDate.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "platform/text/Ascii.hpp"

namespace platform::text {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// A reader of one date form: each step consumes a piece of the text or fails the whole parse.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  // Literal text; a blank in it matches one or more blanks.
  void Lit(std::string_view lit) {
    while (ok_ && !lit.empty()) {
      if (lit.front() == ' ') {
        if (!s_.empty() && s_.front() != ' ') return Fail();
        while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
        while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
        continue;
      }
      if (s_.empty() || s_.front() != lit.front()) return Fail();
      lit.remove_prefix(1);
      s_.remove_prefix(1);
    }
  }

  // One of the names, letters in either case; returns its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    for (size_t i = 0; i < N; ++i) {
      auto n = names[i];
      if (s_.size() < n.size()) continue;
      bool eq = true;
      for (size_t k = 0; k < n.size() && eq; ++k) eq = Lower(s_[k]) == Lower(n[k]);
      if (eq) {
        s_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    Fail();
    return 0;
  }

  // Exactly `width` digits, or (width 0) one or two.
  int Num(size_t width) {
    if (!ok_) return 0;
    size_t n = 0;
    size_t max = width == 0 ? 2 : width;
    while (n < max && n < s_.size() && IsDigit(s_[n])) ++n;
    if (n == 0 || (width != 0 && n != width)) {
      Fail();
      return 0;
    }
    int v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (s_[k] - '0');
    s_.remove_prefix(n);
    return v;
  }

  // The asctime day of month: an optional extra blank, then one or two digits.
  int PaddedDay() {
    if (ok_ && !s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
    return Num(0);
  }

  // A fraction of a second after the seconds: "." or "," and digits; dropped.
  void Fraction() {
    if (ok_ && s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && IsDigit(s_[1])) {
      size_t n = 1;
      while (n < s_.size() && IsDigit(s_[n])) ++n;
      s_.remove_prefix(n);
    }
  }

  // A zone abbreviation of the RFC 850 form; returns its offset east of UTC in seconds.
  std::int64_t Zone() {
    if (!ok_) return 0;
    if (s_.starts_with("UTC")) {
      s_.remove_prefix(3);
      return 0;
    }
    if (s_.starts_with("GMT")) {
      s_.remove_prefix(3);
      // "GMT+h" / "GMT-h": an hour offset of 0 to 23.
      if (s_.size() >= 2 && (s_[0] == '+' || s_[0] == '-') && IsDigit(s_[1])) {
        size_t n = 1;
        std::int64_t h = 0;
        while (n < s_.size() && IsDigit(s_[n]) && h <= 23) h = h * 10 + (s_[n++] - '0');
        if (h <= 23) {
          std::int64_t off = (s_[0] == '-' ? -h : h) * 3600;
          s_.remove_prefix(n);
          return off;
        }
      }
      return 0;
    }
    // Other abbreviations: three to five capital letters (four or five ending in "T").
    size_t n = 0;
    while (n < s_.size() && n < 6 && IsUpper(s_[n])) ++n;
    bool valid = n == 3 || (n == 4 && (s_[3] == 'T' || s_.substr(0, 4) == "WITA")) || (n == 5 && s_[4] == 'T');
    if (!valid) {
      Fail();
      return 0;
    }
    s_.remove_prefix(n);
    return 0;
  }

 private:
  void Fail() { ok_ = false; }
  std::string_view s_;
  bool ok_ = true;
};

struct Civil {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  std::int64_t offset = 0;
};

std::optional<std::int64_t> ToUnix(const DateReader& r, const Civil& c) {
  if (!r.done()) return std::nullopt;
  if (c.hour >= 24 || c.min >= 60 || c.sec >= 60) return std::nullopt;
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return std::nullopt;
  return DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 + c.hour * 3600 +
         c.min * 60 + c.sec - c.offset;
}

// "08:49:37" (the hour may have one digit), with a fraction of a second dropped.
void ReadClock(DateReader& r, Civil& c) {
  c.hour = r.Num(0);
  r.Lit(":");
  c.min = r.Num(2);
  r.Lit(":");
  c.sec = r.Num(2);
  r.Fraction();
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ParseImfFixdate(std::string_view s) {
  DateReader r(s);
  Civil c;
  r.Name(kShortDays);
  r.Lit(", ");
  c.day = r.Num(2);
  r.Lit(" ");
  c.month = r.Name(kMonths) + 1;
  r.Lit(" ");
  c.year = r.Num(4);
  r.Lit(" ");
  ReadClock(r, c);
  r.Lit(" GMT");
  return ToUnix(r, c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> ParseRfc850(std::string_view s) {
  DateReader r(s);
  Civil c;
  r.Name(kLongDays);
  r.Lit(", ");
  c.day = r.Num(2);
  r.Lit("-");
  c.month = r.Name(kMonths) + 1;
  r.Lit("-");
  int yy = r.Num(2);
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  r.Lit(" ");
  ReadClock(r, c);
  r.Lit(" ");
  c.offset = r.Zone();
  return ToUnix(r, c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> ParseAsctime(std::string_view s) {
  DateReader r(s);
  Civil c;
  r.Name(kShortDays);
  r.Lit(" ");
  c.month = r.Name(kMonths) + 1;
  r.Lit(" ");
  c.day = r.PaddedDay();
  r.Lit(" ");
  ReadClock(r, c);
  r.Lit(" ");
  c.year = r.Num(4);
  return ToUnix(r, c);
}

}  // namespace

std::string HttpDate(std::int64_t unixSec) {
  std::time_t tt = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  auto two = [&](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::string_view day = kShortDays[static_cast<size_t>(tm.tm_wday)];
  std::string_view mon = kMonths[static_cast<size_t>(tm.tm_mon)];
  long year = static_cast<long>(tm.tm_year) + 1900;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char* p = buf;
  p = std::copy(day.begin(), day.end(), p);
  *p++ = ',';
  *p++ = ' ';
  two(p, tm.tm_mday);
  p += 2;
  *p++ = ' ';
  p = std::copy(mon.begin(), mon.end(), p);
  *p++ = ' ';
  if (year >= 0 && year <= 9999) {
    two(p, static_cast<int>(year / 100));
    two(p + 2, static_cast<int>(year % 100));
    p += 4;
  } else {
    std::string y = std::to_string(year);
    p = std::copy(y.begin(), y.end(), p);
  }
  *p++ = ' ';
  two(p, tm.tm_hour);
  p[2] = ':';
  two(p + 3, tm.tm_min);
  p[5] = ':';
  two(p + 6, tm.tm_sec);
  p += 8;
  constexpr std::string_view gmt = " GMT";
  p = std::copy(gmt.begin(), gmt.end(), p);
  return std::string(buf, p);
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace platform::text
