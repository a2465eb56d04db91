// Typed enumeration values: equality across types never holds and never throws, ordering
// across types (or against a list without that type) throws at its own location, and a list
// keeps one value per type in insertion order.
#include "foundation/yorbkit/multitype.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/yorbkit/exception.h"

namespace {

using yorbkit::multitype;
using yorbkit::multitype_list;
using yorbkit::multitype_type;

namespace states {
enum class Api : int32_t {};
enum class Svc : int32_t {};
}  // namespace states

multitype Api(int32_t n) { return multitype(static_cast<states::Api>(n)); }
multitype Svc(int32_t n) { return multitype(static_cast<states::Svc>(n)); }

// The location of the CYorbException the call throws, or -1 when it throws none.
int ThrownAt(const std::function<void()>& call) {
  try {
    call();
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_sSource, u"lib\\yorb\\utils\\multitype");
    return own->m_nLine;
  }
  return -1;
}

TEST(Multitype, ValuesCarryTheirTypeTextAndNumber) {
  const multitype v = Api(-7);
  EXPECT_EQ(v.text(), "-7");
  EXPECT_EQ(v.type().name(), "(anonymous namespace)::states::Api");
  EXPECT_TRUE(v.type().equal(multitype_type::of<states::Api>()));
  EXPECT_TRUE(v.type().not_equal(multitype_type::of<states::Svc>()));
  states::Api out{};
  EXPECT_TRUE(v.get(&out));
  EXPECT_EQ(static_cast<int32_t>(out), -7);
  states::Svc other{};
  EXPECT_FALSE(v.get(&other));
  multitype copy;
  EXPECT_TRUE(copy.empty());
  copy = v;
  EXPECT_TRUE(copy == v);
  EXPECT_EQ(copy.text(), "-7");
}

TEST(Multitype, ComparisonsWithinAndAcrossTypes) {
  struct Case {
    const char* name;
    std::function<bool()> compare;
    bool result;      // when it does not throw
    int thrownAt;     // -1: no throw
  } cases[] = {
      {"equal, same type and number", [] { return Api(1).equal(Api(1)); }, true, -1},
      {"equal, same number, other type", [] { return Api(1).equal(Svc(1)); }, false, -1},
      {"not equal, other type", [] { return Api(1).not_equal(Svc(1)); }, true, -1},
      {"greater within a type", [] { return Api(2).greater(Api(1)); }, true, -1},
      {"less within a type", [] { return Api(2).less(Api(1)); }, false, -1},
      {"greater across types", [] { return Api(2).greater(Svc(1)); }, false, 247},
      {"less across types", [] { return Api(2).less(Svc(1)); }, false, 254},
      {"value greater across types",
       [] { return Api(2).value()->greater(*Svc(1).value()); }, false, 247},
      {"value less across types", [] { return Api(2).value()->less(*Svc(1).value()); }, false,
       254},
      {"value views only its own type",
       [] { return Api(2).value()->view(*Svc(1).value()) == nullptr; }, true, -1},
  };
  for (const Case& c : cases) {
    bool result = !c.result;
    EXPECT_EQ(ThrownAt([&] { result = c.compare(); }), c.thrownAt) << c.name;
    if (c.thrownAt == -1) {
      EXPECT_EQ(result, c.result) << c.name;
    }
  }
}

TEST(MultitypeList, OneValuePerTypeInInsertionOrder) {
  multitype_list list;
  list.set(Api(1));
  list.set(Svc(1));
  list.set(Api(3));  // replaces in place
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.at(0) == Api(3));
  EXPECT_TRUE(list.at(1) == Svc(1));
  EXPECT_EQ(list.find(multitype_type::of<states::Svc>()), 1u);
  EXPECT_TRUE(list.contains(Api(3)));
  EXPECT_FALSE(list.contains(Api(1)));
  EXPECT_FALSE(list.contains(Svc(3)));  // the number alone does not make it equal
  EXPECT_TRUE(list.not_equal(Api(1)));
  EXPECT_TRUE(list.greater(Api(2)));
  EXPECT_TRUE(list.less(Api(4)));
  EXPECT_TRUE(list.get(multitype_type::of<states::Api>()) == Api(3));

  const multitype_list copy = list;
  EXPECT_TRUE(list.remove(multitype_type::of<states::Api>()));
  EXPECT_FALSE(list.remove(multitype_type::of<states::Api>()));
  EXPECT_FALSE(list.has(Api(0)));
  EXPECT_TRUE(list.has(multitype_type::of<states::Svc>()));
  EXPECT_EQ(list.find(multitype_type::of<states::Api>()), multitype_list::npos);
  EXPECT_EQ(copy.size(), 2u);  // a copy is its own list

  // Asking the list about a type it does not hold.
  EXPECT_EQ(ThrownAt([&] { list.get(multitype_type::of<states::Api>()); }), 495);
  EXPECT_EQ(ThrownAt([&] { list.greater(Api(1)); }), 495);
  EXPECT_EQ(ThrownAt([&] { list.less(Api(1)); }), 617);
  EXPECT_EQ(ThrownAt([&] { EXPECT_TRUE(list.not_equal(Api(1))); }), -1);
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
