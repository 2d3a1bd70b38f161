#pragma once
// One fact of a HostInventory run: a two-part name ("left;right"), an optional dotted index
// and a value text.
#include <string>
#include <string_view>

namespace qlx::inventory {

class prenode {
 public:
  prenode() = default;
  prenode(std::string_view name, std::string_view index, std::string_view value);
  virtual ~prenode() = default;
  prenode(const prenode&) = default;
  prenode& operator=(const prenode&) = default;
  prenode(prenode&&) = default;
  prenode& operator=(prenode&&) = default;

  void set_name(std::string_view name);
  void set_name(std::string_view left, std::string_view right);
  void set_index(std::string_view index);
  void set_index(int index);
  void set_value(std::string_view value);
  void set_value(int value);

  const std::string& get_name() const { return name_; }
  const std::string& get_index_str() const { return index_; }
  const std::string& get_value_str() const { return value_; }
  // The name before, or after, its first ";"; a name without ";" is both.
  std::string get_name_left() const;
  std::string get_name_right() const;

  // Number of the index's dot-separated parts (empty parts not counted).
  int get_index_count() const;
  // Index part `pos` (from 0) as a number; -1 when absent or not a number.
  int get_index_num(int pos) const;
  // The whole index, or the value, as a number (optional sign and digits); anything else
  // writes an error line and throws the int 511.
  long get_index_as_num() const;
  long get_value_num() const;

 private:
  std::string name_, index_, value_;
};

}  // namespace qlx::inventory
