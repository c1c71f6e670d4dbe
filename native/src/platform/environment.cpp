/*
 * Parses decimal whole numbers from environment text, checks them against a WholeRule's range and
 * step, and builds the stderr notice for a value not taken as it is. whole_setting only builds the
 * notice. whole_from prints it through print_notice_once, whose set of printed texts is shared by
 * the whole process, so a bad value met again is reported once.
 */
#include "platform/environment.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace tembrisol::v2 {

std::optional<long long> whole_number(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // This saturates instead of overflowing: once value exceeds (LLONG_MAX - digit) / 10, the next
    // step would pass LLONG_MAX, so "99999999999999999999" gives LLONG_MAX.
    value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
  }
  if (*p != '\0') return std::nullopt;
  return negative ? -value : value;
}

namespace {

std::string wanted(const WholeRule& rule) {
  if (!rule.want.empty()) return rule.want;
  if (rule.last == LLONG_MAX) return "a whole number of " + std::to_string(rule.first) + " or more";
  return "a whole number from " + std::to_string(rule.first) + " to " + std::to_string(rule.last);
}

}  // namespace

WholeSetting whole_setting(const char* name, const char* text, const WholeRule& rule) {
  if (text == nullptr) return {};
  const std::optional<long long> number = whole_number(text);
  const bool in_range = number && *number >= rule.first && *number <= rule.last;
  if (in_range && (rule.step <= 1 || (*number - rule.first) % rule.step == 0)) return {number, {}};
  // Some variables are read at every call: the text is built only when owed.
  const std::string setting = std::string("[tembrisol] ") + name + "=\"" + text + "\" ";
  // With first 1, last 100 and clamp, "250" gives 100 and "is more than 100; uses 100". Without
  // clamp, or for "abc", the value is empty and the notice says ignored.
  if (number && !in_range && rule.clamp) {
    const bool above = *number > rule.last;
    const long long end = above ? rule.last : rule.first;
    return {end, setting + (above ? "is more than " : "is less than ") + std::to_string(end) + "; uses " +
                     std::to_string(end) + "\n"};
  }
  return {std::nullopt, setting + "ignored (want " + wanted(rule) + "); uses " + rule.otherwise + "\n"};
}

std::optional<long long> whole_from(const char* name, const char* text, const WholeRule& rule) {
  const WholeSetting setting = whole_setting(name, text, rule);
  if (!setting.notice.empty()) print_notice_once(setting.notice);
  return setting.value;
}

void print_notice_once(const std::string& text) noexcept {
  // Kept for the process's life: notices may come from exit-time reports.
  static std::mutex* lock = new std::mutex;
  static std::set<std::string>* printed = new std::set<std::string>;
  try {
    std::lock_guard<std::mutex> guard(*lock);
    // insert's second is false when this text was printed before.
    if (!printed->insert(text).second) return;
  } catch (...) {
    // No room to remember it: print it all the same.
  }
  std::fputs(text.c_str(), stderr);
}

}  // namespace tembrisol::v2
