// yorbkit::multitype and its kin: a value of some enumeration stored together with its type,
// so that values of different enumerations can live in one list and be compared safely.
//
// - multitype_type: the descriptor of one enumeration type (its run-time type information and
//   readable name). Two descriptors are equal when they describe the same type.
// - multitype_value<E>: one value of the enumeration E (held as a signed 32-bit number) with
//   its type and its decimal text.
// - multitype: an owning handle of one value (or of none).
// - multitype_list: values in insertion order, at most one per type.
//
// Equality never throws: values of different types are simply not equal, even with the same
// number. Ordering (greater, less) is defined only within one type; asking it across types
// throws a CYorbException (thrown as a pointer; the catcher owns it), as does asking a list for
// a type it does not hold. Not thread-safe: the owner guards a shared list with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace yorbkit {

// The type record of one enumeration.
class multitype_type_base {
 public:
  virtual ~multitype_type_base() = default;
  virtual multitype_type_base* clone() const = 0;
  virtual const std::type_info& type_information() const = 0;
};

template <class E>
class multitype_type_value final : public multitype_type_base {
 public:
  multitype_type_base* clone() const override { return new multitype_type_value<E>(); }
  const std::type_info& type_information() const override { return typeid(E); }
};

class multitype_value_base;

// The descriptor of one enumeration type; an empty descriptor describes no type.
class multitype_type {
 public:
  multitype_type() = default;
  explicit multitype_type(const multitype_type_base& record);
  multitype_type(const multitype_type& other) { assign(other); }
  multitype_type& operator=(const multitype_type& other) {
    assign(other);
    return *this;
  }
  virtual ~multitype_type() = default;

  // Null for an empty descriptor.
  virtual const std::type_info* type_information() const;
  virtual void assign(const multitype_type& other);
  virtual bool equal(const multitype_value_base& value) const;
  virtual bool equal(const multitype_type& other) const;
  virtual bool not_equal(const multitype_value_base& value) const { return !equal(value); }
  virtual bool not_equal(const multitype_type& other) const { return !equal(other); }

  // The readable name of the enumeration ("ZqStdAppStates::eZqAppState_Api").
  const std::string& name() const { return m_sName; }

  template <class E>
  static multitype_type of() {
    return multitype_type(multitype_type_value<E>());
  }

 private:
  std::unique_ptr<multitype_type_base> m_pRecord;
  std::string m_sName;
};

// One value with its type.
class multitype_value_base {
 public:
  virtual ~multitype_value_base() = default;
  virtual multitype_value_base* clone() const = 0;
  // Greater and less need a value of the same type; otherwise they throw.
  virtual bool greater(const multitype_value_base& other) const;
  virtual bool less(const multitype_value_base& other) const;
  // Same type and same number.
  virtual bool equal(const multitype_value_base& other) const;
  virtual bool not_equal(const multitype_value_base& other) const { return !equal(other); }
  // The other value when it is of this value's type, else null.
  virtual const multitype_value_base* view(const multitype_value_base& other) const;

  const multitype_type& type() const { return m_type; }
  const std::string& text() const { return m_sText; }
  int32_t number() const { return m_nValue; }

 protected:
  multitype_value_base(multitype_type type, int32_t value);

 private:
  multitype_type m_type;
  std::string m_sText;
  int32_t m_nValue;
};

template <class E>
class multitype_value final : public multitype_value_base {
  static_assert(std::is_enum_v<E>, "multitype values are enumeration values");

 public:
  explicit multitype_value(E value)
      : multitype_value_base(multitype_type::of<E>(), static_cast<int32_t>(value)) {}
  multitype_value_base* clone() const override { return new multitype_value<E>(*this); }
  E get() const { return static_cast<E>(number()); }
};

// An owning handle of one value; empty when default-made.
class multitype {
 public:
  multitype() = default;
  template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
  multitype(E value) : m_pValue(new multitype_value<E>(value)) {}  // NOLINT: a value is a multitype
  explicit multitype(const multitype_value_base& value) : m_pValue(value.clone()) {}
  multitype(const multitype& other) { assign(other); }
  multitype& operator=(const multitype& other) {
    assign(other);
    return *this;
  }
  virtual ~multitype() = default;

  // The held value's type (an empty descriptor when the handle is empty).
  virtual const multitype_type& type() const;
  // The held value's decimal text (empty when the handle is empty).
  virtual const std::string& text() const;
  // Replaces the held value by a clone of the other handle's value.
  virtual void assign(const multitype& other);
  // Ordering throws unless both handles hold values of one type.
  virtual bool greater(const multitype& other) const;
  virtual bool less(const multitype& other) const;
  virtual bool equal(const multitype& other) const;
  virtual bool not_equal(const multitype& other) const { return !equal(other); }

  bool empty() const { return !m_pValue; }
  // Null when empty.
  const multitype_value_base* value() const { return m_pValue.get(); }
  // The value as E when the handle holds a value of type E; false otherwise.
  template <class E>
  bool get(E* out) const {
    if (!m_pValue || !m_pValue->type().equal(multitype_type::of<E>())) return false;
    *out = static_cast<E>(m_pValue->number());
    return true;
  }

  bool operator==(const multitype& other) const { return equal(other); }
  bool operator!=(const multitype& other) const { return not_equal(other); }

 private:
  std::unique_ptr<multitype_value_base> m_pValue;
};

// Values in insertion order, at most one per type.
class multitype_list {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  void clear() { m_items.clear(); }
  size_t size() const { return m_items.size(); }
  // Replaces the value of the same type in place, or appends a copy at the end.
  void set(const multitype& value);
  // True when there was a value of that type.
  bool remove(const multitype_type& type);
  // A copy of the value of that type; throws when the list holds none.
  multitype get(const multitype_type& type) const;
  bool has(const multitype_type& type) const { return find(type) != npos; }
  bool has(const multitype& value) const { return has(value.type()); }
  // The value of that type exists and is equal.
  bool contains(const multitype& value) const;
  // The list's value of the given value's type compared with the value; greater and less
  // throw when the list holds no value of that type; not-equal is then true.
  bool greater(const multitype& value) const;
  bool less(const multitype& value) const;
  bool not_equal(const multitype& value) const { return !contains(value); }
  // The position of the value of that type, or npos.
  size_t find(const multitype_type& type) const;
  const multitype& at(size_t index) const { return m_items.at(index); }

 private:
  std::vector<multitype> m_items;
};

}  // namespace yorbkit
