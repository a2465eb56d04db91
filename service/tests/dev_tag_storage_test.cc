#include "service/dev_tag_storage.h"

#include <gtest/gtest.h>

namespace {
std::vector<uint32_t> Ids(std::initializer_list<uint32_t> l) { return std::vector<uint32_t>(l); }
}  // namespace

TEST(DevTagStorage, NamesAreTrimmedAndCaseInsensitive) {
  CDevTagStorage tags;
  std::vector<uint32_t> ids, created;
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 1, u"  a , A,, b ,  ", &ids, &created));
  EXPECT_EQ(ids, Ids({1, 2}));
  EXPECT_EQ(created, Ids({1, 2}));
  EXPECT_EQ(tags.Count(), 2u);
  // A second rule naming B gets b's id and becomes one of its owners.
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 2, u"B", &ids, &created));
  EXPECT_EQ(ids, Ids({2}));
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(tags.TagsToText(kTagOwnerRule, Ids({1, 2})), u"a,b");
}

TEST(DevTagStorage, TextComesBackInIdOrderInTheFormOfFirstUse) {
  CDevTagStorage tags;
  std::vector<uint32_t> ids;
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 1, u"Beta,alpha", &ids));
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 2, u"ALPHA", &ids));
  EXPECT_EQ(tags.TagsToText(kTagOwnerRule, Ids({2, 1})), u"Beta,alpha");
  // An unknown id gives the empty text even when the others are known.
  EXPECT_EQ(tags.TagsToText(kTagOwnerRule, Ids({1, 99})), u"");
  // Names without owners of the kind asked for are left out.
  EXPECT_EQ(tags.TagsToText(7, Ids({1, 2})), u"");
}

TEST(DevTagStorage, IdsAreNeverReusedAndTagsOutliveTheirRules) {
  CDevTagStorage tags;
  std::vector<uint32_t> ids;
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 1, u"one", &ids));
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 1, u"", &ids));  // the rule drops its tags
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 2, u"two, ONE", &ids));
  EXPECT_EQ(ids, Ids({1, 2}));
  EXPECT_EQ(tags.TagsToText(kTagOwnerRule, ids), u"one,two");
}

TEST(DevTagStorage, LimitsRefuseWithoutChangingAnything) {
  CDevTagStorage tags;
  std::vector<uint32_t> ids{42}, created{42};
  EXPECT_FALSE(tags.SetTagsFromText(kTagOwnerRule, 1, static_cast<LPCWSTR>(nullptr), &ids, &created));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(created.empty());
  // A name longer than the limit refuses the whole text.
  std::u16string text = u"ok," + std::u16string(CDevTagStorage::kMaxTagNameChars + 1, u'x');
  EXPECT_FALSE(tags.SetTagsFromText(kTagOwnerRule, 1, text, &ids));
  EXPECT_EQ(tags.Count(), 0u);
  // Filling the map up to the limit works; one more new name is refused, known names still work.
  std::u16string many;
  for (size_t i = 0; i < CDevTagStorage::kMaxTags; ++i) {
    for (char c : "t" + std::to_string(i) + "x,") many.push_back(char16_t(c));
  }
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 1, many, &ids));
  EXPECT_EQ(tags.Count(), CDevTagStorage::kMaxTags);
  EXPECT_FALSE(tags.SetTagsFromText(kTagOwnerRule, 2, u"t0x, brand-new", &ids));
  EXPECT_EQ(tags.Count(), CDevTagStorage::kMaxTags);
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 2, u"T0X", &ids));
  EXPECT_EQ(ids, Ids({1}));
}
