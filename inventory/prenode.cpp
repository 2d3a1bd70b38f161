/*
 * Stores a record's name, index and value as plain text and interprets them only when asked. The
 * name splits at its first semicolon, the index at its dots, and the numeric getters parse on each
 * call. get_index_num reports a bad part as -1, while get_index_as_num and get_value_num log and
 * throw.
 */
#include "inventory/prenode.h"

#include <cstdlib>
#include <string>

#include "common/sys.h"
#include "inventory/inv_log.h"

namespace qlx::inventory {

namespace {

// Splits at the dots and drops empty parts, so "1..2" and ".1.2" both give "1" and "2".
std::vector<std::string> index_parts(const std::string& index) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The test is <= so that the last part needs no dot after it; start then becomes size + 1 and
  // ends the loop.
  while (start <= index.size()) {
    size_t dot = index.find('.', start);
    if (dot == std::string::npos) dot = index.size();
    if (dot > start) parts.push_back(index.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// An optional sign followed by decimal digits only.
std::optional<long> strict_number(const std::string& text) {
  // A lone sign is rejected just below, like an empty text. Checking every character first also
  // refuses leading blanks and trailing text, which strtol would accept; a number too large for
  // long comes back as LONG_MAX or LONG_MIN.
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

prenode::prenode(std::string_view name, std::string_view index, std::string_view value)
    : name_(name), index_(index), value_(value) {}

void prenode::set_name(std::string_view name) { name_ = name; }

void prenode::set_name(std::string_view left, std::string_view right) {
  name_.assign(left);
  name_ += ';';
  name_.append(right);
}

void prenode::set_index(std::string_view index) { index_ = index; }
void prenode::set_index(int index) { index_ = std::to_string(index); }
void prenode::set_value(std::string_view value) { value_ = value; }
void prenode::set_value(int value) { value_ = std::to_string(value); }

std::string prenode::get_name_left() const {
  size_t semi = name_.find(';');
  return semi == std::string::npos ? name_ : name_.substr(0, semi);
}

// Only the first semicolon counts: "a;b;c" has the left name "a" and the right name "b;c".
std::string prenode::get_name_right() const {
  size_t semi = name_.find(';');
  return semi == std::string::npos ? name_ : name_.substr(semi + 1);
}

int prenode::get_index_count() const { return static_cast<int>(index_parts(index_).size()); }

int prenode::get_index_num(int pos) const {
  auto parts = index_parts(index_);
  if (pos < 0 || pos >= static_cast<int>(parts.size())) return -1;
  // The range keeps the cast to int lossless and leaves -1 free to mean failure.
  auto n = sys::parse_int(parts[static_cast<size_t>(pos)], 0, INT32_MAX);
  return n ? static_cast<int>(*n) : -1;
}

// Takes the index as one number, so "12" works but "1.2" and an empty index throw. The 511 ends a
// run as code 0xF1FF.
long prenode::get_index_as_num() const {
  auto n = strict_number(index_);
  if (!n) {
    INV_ERROR(1, "prenode::get_index_as_num()  %s[%s] is not numeric.", name_.c_str(),
              index_.c_str());
    throw 511;
  }
  return *n;
}

long prenode::get_value_num() const {
  auto n = strict_number(value_);
  if (!n) {
    INV_ERROR(2, "prenode::get_value_num()  %s[%s]->\"%s\" is not numeric.", name_.c_str(),
              index_.c_str(), value_.c_str());
    throw 511;
  }
  return *n;
}

}  // namespace qlx::inventory
