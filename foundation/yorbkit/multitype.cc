/*
 * Compares and copies enumeration values that carry their type. A list comparison first finds the
 * entry of the same type, the handle then deals with empty operands, and the value compares
 * numbers only after view has confirmed that both types match. Ordering without a common type ends
 * in Throw, while equality just answers false. Copies are made through clone, so no two
 * descriptors share a record and no two handles share a value.
 */
#include "foundation/yorbkit/multitype.h"

#include <cxxabi.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "foundation/yorbkit/exception.h"
#include "pal/errors.h"

namespace yorbkit {

namespace {

constexpr char16_t kSource[] = u"lib\\yorb\\utils\\multitype";
// Locations of the throws, which callers and logs identify them by.
constexpr int kLineGreater = 247;
constexpr int kLineLess = 254;
constexpr int kLineListGet = 495;
constexpr int kLineListLess = 617;

// __cxa_demangle allocates its result with malloc, hence free rather than delete, and only after
// the text is copied. On failure the raw type name is used, and freeing null does nothing.
std::string ReadableName(const std::type_info& info) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.name();
  std::free(demangled);
  return name;
}

[[noreturn]] void Throw(int line, const char16_t* text) {
  throw new CYorbException(ERROR_INVALID_PARAMETER, kSource, line, text);
}

}  // namespace

// ---- multitype_type ----------------------------------------------------------------------------

multitype_type::multitype_type(const multitype_type_base& record)
    : m_pRecord(record.clone()), m_sName(ReadableName(record.type_information())) {}

const std::type_info* multitype_type::type_information() const {
  return m_pRecord ? &m_pRecord->type_information() : nullptr;
}

void multitype_type::assign(const multitype_type& other) {
  if (&other == this) return;
  // The clone exists before reset deletes the old record, so a clone that throws leaves this
  // descriptor unchanged.
  m_pRecord.reset(other.m_pRecord ? other.m_pRecord->clone() : nullptr);
  m_sName = other.m_sName;
}

bool multitype_type::equal(const multitype_value_base& value) const {
  return equal(value.type());
}

bool multitype_type::equal(const multitype_type& other) const {
  const std::type_info* a = type_information();
  const std::type_info* b = other.type_information();
  // Two empty descriptors are equal; an empty one never equals a described type.
  if (!a || !b) return a == b;
  return *a == *b;
}

// ---- multitype_value_base ----------------------------------------------------------------------

multitype_value_base::multitype_value_base(multitype_type type, int32_t value)
    : m_type(std::move(type)), m_nValue(value) {
  // The longest text is "-2147483648", 11 characters and the terminator, so 32 is ample.
  char text[32];
  std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
  m_sText = text;
}

bool multitype_value_base::greater(const multitype_value_base& other) const {
  const multitype_value_base* same = view(other);
  if (!same) Throw(kLineGreater, u"values of different types");
  // The comparison is signed: an enumerator of 0xFFFFFFFF is held as -1 and orders below 0.
  return m_nValue > same->m_nValue;
}

bool multitype_value_base::less(const multitype_value_base& other) const {
  const multitype_value_base* same = view(other);
  if (!same) Throw(kLineLess, u"values of different types");
  return m_nValue < same->m_nValue;
}

bool multitype_value_base::equal(const multitype_value_base& other) const {
  const multitype_value_base* same = view(other);
  return same && m_nValue == same->m_nValue;
}

const multitype_value_base* multitype_value_base::view(const multitype_value_base& other) const {
  return m_type.equal(other.m_type) ? &other : nullptr;
}

// ---- multitype ---------------------------------------------------------------------------------

const multitype_type& multitype::type() const {
  // One static descriptor serves all empty handles, so a reference can be returned. A reference
  // from a filled handle lasts only until that value is replaced.
  static const multitype_type kNone;
  return m_pValue ? m_pValue->type() : kNone;
}

const std::string& multitype::text() const {
  static const std::string kEmpty;
  return m_pValue ? m_pValue->text() : kEmpty;
}

void multitype::assign(const multitype& other) {
  if (&other == this) return;
  m_pValue.reset(other.m_pValue ? other.m_pValue->clone() : nullptr);
}

bool multitype::greater(const multitype& other) const {
  // Two empty handles cannot be ordered, although equal calls them equal.
  if (!m_pValue || !other.m_pValue) Throw(kLineGreater, u"no value");
  return m_pValue->greater(*other.m_pValue);
}

bool multitype::less(const multitype& other) const {
  if (!m_pValue || !other.m_pValue) Throw(kLineLess, u"no value");
  return m_pValue->less(*other.m_pValue);
}

bool multitype::equal(const multitype& other) const {
  if (!m_pValue || !other.m_pValue) return !m_pValue && !other.m_pValue;
  return m_pValue->equal(*other.m_pValue);
}

// ---- multitype_list ----------------------------------------------------------------------------

size_t multitype_list::find(const multitype_type& type) const {
  // The first match is the only one, because set never appends a second value of a type. An empty
  // handle matches an empty entry.
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].type().equal(type)) return i;
  return npos;
}

void multitype_list::set(const multitype& value) {
  const size_t at = find(value.type());
  if (at != npos) m_items[at].assign(value);
  else m_items.push_back(value);
}

bool multitype_list::remove(const multitype_type& type) {
  const size_t at = find(type);
  if (at == npos) return false;
  // Later values move down one place, so positions obtained from find before this are stale.
  m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

multitype multitype_list::get(const multitype_type& type) const {
  const size_t at = find(type);
  if (at == npos) Throw(kLineListGet, u"no value of this type");
  return m_items[at];
}

bool multitype_list::contains(const multitype& value) const {
  const size_t at = find(value.type());
  return at != npos && m_items[at].equal(value);
}

bool multitype_list::greater(const multitype& value) const {
  // The list's own value must exist: get throws when it does not.
  return get(value.type()).greater(value);
}

bool multitype_list::less(const multitype& value) const {
  const size_t at = find(value.type());
  if (at == npos) Throw(kLineListLess, u"no value of this type");
  return m_items[at].less(value);
}

}  // namespace yorbkit
